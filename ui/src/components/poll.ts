// Reading the server again and again while a dialog or panel is open.
import { useCallback, useEffect, useRef } from "preact/hooks";

// Runs `fetcher` at once, then again `intervalMs` after each run has ended (so never two runs of
// the loop at a time), until the component goes away or one of `deps` changes; the loop then
// starts over with the new values. The fetcher is handed `current`, which turns false once its
// loop has ended: a run that finishes late sets no state. The fetcher says itself what went
// wrong; one that throws is run again at the next turn all the same. Gives a function that runs
// the fetcher once more at once, outside the timer (after a change the screen should show now).
export function usePoll(
    fetcher: (current: () => boolean) => Promise<void>,
    intervalMs: number,
    deps: ReadonlyArray<unknown>,
): () => Promise<void> {
    // The fetcher of the last render, which sees that render's values.
    const latest = useRef(fetcher);
    latest.current = fetcher;
    const alive = useRef<() => boolean>(() => false);
    useEffect(() => {
        let live = true;
        let timer = 0;
        const current = () => live;
        alive.current = current;
        const turn = async (): Promise<void> => {
            try {
                await latest.current(current);
            } catch {
                // the fetcher has said what went wrong
            }
            if (live) timer = window.setTimeout(turn, intervalMs);
        };
        void turn();
        return () => {
            live = false;
            clearTimeout(timer);
        };
    }, [...deps, intervalMs]);
    return useCallback(() => latest.current(alive.current).catch(() => {}), []);
}
