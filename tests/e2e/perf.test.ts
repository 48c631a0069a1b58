// The page at show scale: 256 channels from the benchmark rig (64 units of 4 channels, every
// level, battery time and antenna moving). Each /status apply must fit in one frame and each
// /meters apply in a quarter of one, measured in the page with performance.now(); a unit that
// goes offline is counted in the header within a second.
import * as fs from "node:fs";
import * as path from "node:path";
import { ARTIFACTS, BENCH_BIN, expect, startServer, stopServer, test } from "./fixtures";

interface Stats {
    n: number;
    median: number;
    p90: number;
    max: number;
}
function stats(ms: number[]): Stats {
    const s = [...ms].sort((a, b) => a - b);
    const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))]!;
    return { n: s.length, median: at(0.5), p90: at(0.9), max: s[s.length - 1]! };
}
const show = (s: Stats) => `median ${s.median.toFixed(1)} ms, p90 ${s.p90.toFixed(1)} ms, max ${s.max.toFixed(1)} ms (${s.n})`;

test("256 channels: every poll is applied within a frame", async ({ browser }) => {
    // A benchmark with targets: ./bench runs it against the optimised build on a quiet machine.
    test.skip(process.env.QV_PAGE_PERF !== "1", "a benchmark: ./bench runs it (QV_PAGE_PERF=1)");
    test.skip(
        !fs.existsSync(BENCH_BIN),
        `no benchmark server at ${BENCH_BIN}: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF && cmake --build build-bench --target quorvel-bench-server`,
    );
    test.setTimeout(150_000);
    const server = await startServer(BENCH_BIN, ["--rig"]);
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    try {
        const page = await context.newPage();
        await page.goto(server.url);
        await expect(page.locator(".card")).toHaveCount(256, { timeout: 20_000 });
        await expect(page.locator("#count")).toContainText("/ 256 online");
        // Settle, then measure a fresh stretch of polls; the browser's own long frames (style,
        // layout and paint included) are counted beside them.
        await page.waitForTimeout(3000);
        const first = await page.evaluate(() => {
            const p = (window as any).__perf;
            const mount = p.status[0] as number;
            p.status.length = 0;
            p.meters.length = 0;
            const w = window as any;
            w.__long = [];
            new PerformanceObserver((list) => {
                for (const e of list.getEntries()) w.__long.push(e.duration);
            }).observe({ type: "long-animation-frame", buffered: false });
            return mount;
        });
        await page.waitForTimeout(12_000);
        const perf = (await page.evaluate(() => (window as any).__perf)) as { status: number[]; meters: number[] };
        const long = (await page.evaluate(() => (window as any).__long)) as number[];
        const status = stats(perf.status);
        const meters = stats(perf.meters);
        console.log(`256 cards, first /status (all cards built): ${first.toFixed(1)} ms`);
        console.log(`256 cards, /status apply: ${show(status)}`);
        console.log(`256 cards, /meters apply: ${show(meters)}`);
        console.log(`256 cards, frames over 50 ms in 12 s: ${long.length}${long.length ? ` (longest ${Math.max(...long).toFixed(0)} ms)` : ""}`);
        expect(status.n).toBeGreaterThanOrEqual(8);
        expect(meters.n).toBeGreaterThanOrEqual(30);
        // The 90th percentile, so that one garbage collection on a busy test machine does not
        // fail the run; the maximum is printed above.
        // Soft: a miss still lets the figures below be measured and printed.
        expect.soft(status.p90, "a /status apply takes longer than a frame").toBeLessThan(16);
        expect.soft(meters.p90, "a /meters apply takes longer than 4 ms").toBeLessThan(4);

        // A unit going offline, to the header counting it: the rig takes each flapping unit d
        // (d % 13 == 6) offline for 10 s from each whole epoch second s with (s + 7d) % 40 == 30,
        // so the page knows when it went. Timed at the first of the unit's cards to turn
        // offline, with the header read in the same step.
        await page.evaluate(() => {
            const w = window as any;
            w.__offline = [];
            const seen = new Set<string>();
            new MutationObserver((records) => {
                const now = Date.now();
                for (const r of records) {
                    const el = r.target as HTMLElement;
                    if (!el.classList.contains("is-offline") || (r.oldValue ?? "").includes("is-offline")) continue;
                    const d = Number(el.dataset.addr!.split(":")[0]!.split(".")[3]) - 1;
                    let s = Math.floor(now / 1000);
                    while ((((s + 7 * d) % 40) + 40) % 40 !== 30) s -= 1;
                    if (seen.has(`${d}@${s}`)) continue;
                    seen.add(`${d}@${s}`);
                    const red = document.querySelectorAll("#grid .card.is-alert").length;
                    const text = document.getElementById("alerts")!.textContent!.trim();
                    w.__offline.push({ ms: now - s * 1000, counted: el.classList.contains("is-alert") && text === `${red} ${red === 1 ? "alert" : "alerts"}` });
                }
            }).observe(document.getElementById("grid")!, { subtree: true, attributes: true, attributeFilter: ["class"], attributeOldValue: true });
        });
        await page.waitForTimeout(42_000);  // every flapping unit goes offline once in 40 s
        const offline = (await page.evaluate(() => (window as any).__offline)) as { ms: number; counted: boolean }[];
        const latency = stats(offline.map((o) => o.ms));
        console.log(`256 cards, a unit offline to the header counting it: ${show(latency)}`);
        expect(offline.length, "every flapping unit went offline once").toBeGreaterThanOrEqual(5);
        expect(offline.every((o) => o.counted), "the header counts the offline card in the same step").toBeTruthy();
        expect(latency.max, "a unit offline to the header count").toBeLessThan(1000);

        // The whole rig at once, auto-fit to a large screen.
        await page.setViewportSize({ width: 2560, height: 1440 });
        await page.request.post(`${server.url}/view`, { data: { size: "a" } });
        await expect(page.locator("#grid")).toHaveClass(/size-a/);
        await page.waitForTimeout(1500);
        const bottom = await page.evaluate(() => document.getElementById("grid")!.getBoundingClientRect().bottom);
        expect(bottom, "auto-fit shows every card without scrolling").toBeLessThanOrEqual(1440);
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        await page.screenshot({ path: path.join(ARTIFACTS, "rig-256-autofit-2560x1440.png") });
    } finally {
        await context.close();
        await stopServer(server);
    }
});
