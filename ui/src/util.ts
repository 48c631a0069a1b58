// Small formatting and DOM helpers shared by both pages.

export const MINUS = "\u2212";
export const DASH = "\u2014";

export const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
export const isObj = (v: unknown): v is Record<string, unknown> =>
    typeof v === "object" && v !== null && !Array.isArray(v);
export const str = (v: unknown): string => (typeof v === "string" ? v : "");

// "−3.5" with a typographic minus.
export function signed(n: number, digits: number): string {
    return (n < 0 ? MINUS : "") + Math.abs(n).toFixed(digits);
}

// The gear's audio level (0 to 100, where 0 is −50 dBFS or below and 100 is 0 dBFS) in dBFS.
export const levelToDbfs = (level: number): number => level / 2 - 50;

// An audio level as "−2.5" (dBFS, half-decibel steps).
export const dbfsText = (level: number): string => signed(levelToDbfs(level), 1);

// Reads a typed dBFS value ("−40", "-2.5", "-2,5") as the nearest audio level from `min` to
// `max`, or an error text for the operator.
export function readDbfs(raw: string, min: number, max: number): { level: number } | { error: string } {
    const text = raw.trim().replace(/^\u2212/, "-").replace(/^\+/, "").replace(",", ".").replace(/\s*dbfs$/i, "");
    if (!text) return { error: "Type a value." };
    if (!/^-?(\d+(\.\d*)?|\.\d+)$/.test(text)) return { error: `Type a number of dBFS from ${dbfsText(min)} to ${dbfsText(max)}.` };
    const level = Math.round((Number(text) + 50) * 2);
    if (level < min || level > max) return { error: `Type a number of dBFS from ${dbfsText(min)} to ${dbfsText(max)}.` };
    return { level };
}

// Minutes as "1h 30m"; a dash when unknown.
export function runtime(mins: unknown): string {
    if (!isNum(mins) || mins < 0 || mins > 65532) return DASH;
    const m = Math.round(mins);
    return `${Math.floor(m / 60)}h ${String(m % 60).padStart(2, "0")}m`;
}

export function ago(seconds: number): string {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 120) return `${s}s ago`;
    if (s < 7200) return `${Math.floor(s / 60)} min ago`;
    return `${Math.floor(s / 3600)} h ago`;
}

export function initials(name: string): string {
    const words = name.trim().split(/\s+/).filter(Boolean);
    if (!words.length) return "?";
    const first = Array.from(words[0]!)[0] ?? "";
    const last = words.length > 1 ? (Array.from(words[words.length - 1]!)[0] ?? "") : "";
    return (first + last).toUpperCase();
}

// A stable hue for a text, for the photo circle behind the initials.
export function hue(text: string): number {
    let h = 0;
    for (const c of text) h = (h * 31 + c.charCodeAt(0)) % 360;
    return h;
}

// Every character that is not a letter or digit becomes "_" (the server's photo keys).
export const safeKey = (addr: string): string => addr.replace(/[^A-Za-z0-9]/g, "_");

// Returns `v` when it is an object, else an empty one.
export function mapOf<T>(v: Record<string, T> | null | undefined): Record<string, T>;
export function mapOf(v: unknown): Record<string, unknown>;
export function mapOf(v: unknown): Record<string, unknown> {
    return isObj(v) ? v : {};
}

// Text made safe inside HTML elements and quoted attributes.
export function escHtml(text: string): string {
    return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// A tape colour the page can paint: "#" and 3 to 8 hex digits, or a colour word.
export const tapeOk = (c: string): boolean => /^(#[0-9a-fA-F]{3,8}|[A-Za-z]{1,16})$/.test(c);

// This browser's own settings: "" when a key was never stored or storage is off (private mode),
// where a stored value then holds only until the page reloads.
export function stored(key: string): string {
    try {
        return localStorage.getItem(key) ?? "";
    } catch {
        return "";
    }
}
export function store(key: string, value: string): void {
    try {
        localStorage.setItem(key, value);
    } catch {
        // private mode: kept for this page only
    }
}

export const ACCENT_DEFAULT = "#f5b301";
export const accentOk = (c: unknown): c is string => typeof c === "string" && /^#[0-9a-fA-F]{6}$/.test(c);

export function setText(el: Element | null | undefined, text: string): void {
    if (el && el.textContent !== text) el.textContent = text;
}
export function setAttr(el: Element | null | undefined, name: string, value: string): void {
    if (el && el.getAttribute(name) !== value) el.setAttribute(name, value);
}

export const REDUCED_MOTION =
    typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

// True when a key press lands in a text field, where letters are typing, not shortcuts.
export function typing(target: EventTarget | null): boolean {
    const el = target as HTMLElement | null;
    if (!el || !el.tagName) return false;
    const tag = el.tagName;
    if (tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable) return true;
    if (tag !== "INPUT") return false;
    const type = (el as HTMLInputElement).type;
    return !["checkbox", "radio", "button", "submit", "color", "range"].includes(type);
}
