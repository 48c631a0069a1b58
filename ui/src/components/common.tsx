// Small building blocks: icons from the page's sprite, switches and modal dialogs.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

// A form's status line: "ok" and "error" colour it (style.css .form-status).
export type FormNote = { kind: "" | "ok" | "error"; text: string };

export function Icon({ name }: { name: string }) {
    return (
        <svg class="i" aria-hidden="true">
            <use href={`#i-${name}`} />
        </svg>
    );
}

export function Switch(props: {
    id?: string;
    label: string;
    on: boolean;
    busy?: boolean;
    title?: string;
    class?: string;
    onToggle: () => void;
}) {
    return (
        <button
            type="button"
            class={`switch${props.class ? ` ${props.class}` : ""}`}
            id={props.id}
            role="switch"
            aria-checked={props.on ? "true" : "false"}
            disabled={props.busy}
            title={props.title}
            onClick={props.onToggle}
        >
            <span class="track" aria-hidden="true" />
            <span>{props.label}</span>
        </button>
    );
}

// A modal <dialog>: opened with showModal while `open`, closed by Esc, the close button or a
// click on the backdrop; focus goes back where it was.
export function Dialog(props: {
    id: string;
    open: boolean;
    title: string;
    class?: string;
    onClose: () => void;
    head?: ComponentChildren;
    children?: ComponentChildren;
}) {
    const ref = useRef<HTMLDialogElement>(null);
    const back = useRef<HTMLElement | null>(null);
    const wanted = useRef(props.open);
    wanted.current = props.open;
    useLayoutEffect(() => {
        const d = ref.current;
        if (!d) return;
        if (props.open && !d.open) {
            back.current = document.activeElement as HTMLElement | null;
            d.showModal();
            const first = d.querySelector<HTMLElement>("[data-autofocus]");
            if (first) {
                first.focus();
                if (first instanceof HTMLInputElement) first.select();
            }
        } else if (!props.open && d.open) {
            d.close();
        }
    }, [props.open]);
    const titleId = `${props.id}Title`;
    return (
        <dialog
            ref={ref}
            id={props.id}
            class={props.class}
            aria-labelledby={titleId}
            onClose={() => {
                // A dialog closed because another one opened in its place says nothing.
                if (wanted.current) props.onClose();
                const el = back.current;
                back.current = null;
                if (el && el.isConnected && typeof el.focus === "function") el.focus();
            }}
            onClick={(e) => {
                if (e.target === ref.current) ref.current?.close();
            }}
        >
            {props.open && (
                <div class="dlg">
                    <header>
                        <h2 id={titleId}>{props.title}</h2>
                        {props.head}
                        <button type="button" class="icon-btn" aria-label="Close" onClick={() => ref.current?.close()}>
                            <Icon name="x" />
                        </button>
                    </header>
                    {props.children}
                </div>
            )}
        </dialog>
    );
}

// Keeps Tab and Shift+Tab inside the open dialog, going round from the last control to the first.
export function trapFocus(ev: KeyboardEvent): void {
    if (ev.key !== "Tab") return;
    const dlg = document.querySelector("dialog[open]");
    if (!dlg) return;
    const items = Array.from(
        dlg.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], [tabindex]"),
    ).filter((el) => !(el as HTMLButtonElement).disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
    if (!items.length) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const inside = dlg.contains(document.activeElement);
    if (ev.shiftKey && (!inside || document.activeElement === first)) {
        ev.preventDefault();
        last.focus();
    } else if (!ev.shiftKey && (!inside || document.activeElement === last)) {
        ev.preventDefault();
        first.focus();
    }
}
