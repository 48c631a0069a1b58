// A row of choices of which one is picked (a radio group of buttons): Tab reaches the picked one,
// the arrow keys move the pick.
export function Segments<T extends string | number>(props: {
    label: string;
    id?: string;
    options: ReadonlyArray<readonly [T, string]>;
    value: T;
    onPick: (v: T) => void;
}) {
    const { options, value } = props;
    return (
        <div class="seg" role="radiogroup" aria-label={props.label} id={props.id}>
            {options.map(([v, text]) => (
                <button
                    type="button"
                    role="radio"
                    key={String(v)}
                    aria-checked={v === value ? "true" : "false"}
                    tabIndex={v === value ? 0 : -1}
                    onClick={() => props.onPick(v)}
                    onKeyDown={(e) => {
                        if (!["ArrowRight", "ArrowLeft", "ArrowUp", "ArrowDown"].includes(e.key)) return;
                        e.preventDefault();
                        const i = options.findIndex(([o]) => o === value);
                        const step = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : -1;
                        const next = options[(i + step + options.length) % options.length]!;
                        props.onPick(next[0]);
                        const group = (e.currentTarget as HTMLElement).parentElement;
                        requestAnimationFrame(() => group?.querySelector<HTMLElement>("[aria-checked=true]")?.focus());
                    }}
                >
                    {text}
                </button>
            ))}
        </div>
    );
}
