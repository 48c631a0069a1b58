// The board at show scale, on the 256-channel benchmark rig (64 four-channel units; every
// thirteenth unit drops out for 10 s of every 40 s and levels dip into Low RF): the channels
// that must fit are on screen and readable, trouble includes offline units, held alerts stay
// until acknowledged on any screen, and "Alerts first" moves a card only when its trouble does.
import * as fs from "node:fs";
import * as path from "node:path";
import type { Browser, Page } from "@playwright/test";
import { ARTIFACTS, BENCH_BIN, DEFAULT_VIEW, expect, startServer, stopServer, test, type Server } from "./fixtures";

let rig: Server;
test.beforeAll(async () => {
    test.skip(
        !fs.existsSync(BENCH_BIN),
        `no benchmark server at ${BENCH_BIN}: build the quorvel-bench-server target (-DQV_BENCH=ON) or set QUORVEL_BENCH_BIN`,
    );
    rig = await startServer(BENCH_BIN, ["--rig"]);
});
test.afterAll(async () => {
    if (rig) await stopServer(rig);
});

async function setView(page: Page, patch: Record<string, unknown>): Promise<void> {
    const res = await page.request.post(`${rig.url}/view`, { data: { ...DEFAULT_VIEW, ...patch } });
    expect(res.ok()).toBeTruthy();
}

async function open(browser: Browser, viewport: { width: number; height: number }, phone = false): Promise<Page> {
    const context = await browser.newContext(phone ? { viewport, isMobile: true, hasTouch: true, deviceScaleFactor: 2 } : { viewport });
    const page = await context.newPage();
    await page.goto(rig.url);
    return page;
}

// Every channel's box and the boxes of its texts, as the page lays them out.
function measureStrips(page: Page) {
    return page.evaluate(() => {
        // The zoom an element is drawn at: the product of its own and its ancestors'.
        const zoomOf = (el: Element | null): number => {
            let z = 1;
            for (; el; el = el.parentElement) z *= parseFloat(getComputedStyle(el).zoom) || 1;
            return z;
        };
        const out = [];
        for (const el of document.querySelectorAll<HTMLElement>("#grid .card")) {
            const r = el.getBoundingClientRect();
            const name = el.querySelector<HTMLElement>(".s-name, .c-name")!;
            const cut: string[] = [];
            for (const t of el.querySelectorAll<HTMLElement>(".s-name, .s-freq, .m-val, .s-now, .held-txt, .s-batt")) {
                const tr = t.getBoundingClientRect();
                if (!tr.width) continue;
                const outside = tr.left < r.left - 0.5 || tr.right > r.right + 0.5 || tr.top < r.top - 0.5 || tr.bottom > r.bottom + 0.5;
                // Text cut short must carry the whole text in a tooltip.
                const tip = t.closest("[title]")?.getAttribute("title") ?? "";
                const clipped = t.scrollWidth > t.clientWidth + 1 && !tip.includes(t.textContent!.trim());
                if (outside || clipped) cut.push(`${t.className}: ${t.textContent}`);
            }
            out.push({
                addr: el.dataset.addr!,
                top: r.top, bottom: r.bottom, left: r.left, right: r.right,
                namePx: parseFloat(getComputedStyle(name).fontSize) * zoomOf(name),
                cut,
            });
        }
        return { boxes: out, w: innerWidth, h: innerHeight };
    });
}

const SIZES = [
    { name: "laptop", viewport: { width: 1366, height: 768 }, fit: 64, phone: false },
    { name: "monitor", viewport: { width: 2560, height: 1440 }, fit: 256, phone: false },
    { name: "phone", viewport: { width: 390, height: 844 }, fit: 0, phone: true },
];

test("Auto shows every channel that must fit on screen, readable and uncut", async ({ browser }) => {
    test.setTimeout(120_000);
    const all = await (await fetch(`${rig.url}/status`)).json();
    const addrs: string[] = [];
    for (const [ip, d] of Object.entries<any>(all.devices)) for (const ch of Object.keys(d.channels)) addrs.push(`${ip}:${ch}`);
    expect(addrs.length).toBe(256);
    for (const s of SIZES) {
        await test.step(s.name, async () => {
            const page = await open(browser, s.viewport, s.phone);
            try {
                // The laptop shows 64 of the rig's channels (the rest hidden), the others all.
                const shown = s.fit ? s.fit : 256;
                await setView(page, { size: "a", hidden: addrs.slice(shown) });
                await expect(page.locator("#grid.dense .card.strip")).toHaveCount(shown, { timeout: 20_000 });
                await page.waitForTimeout(1500);
                const m = await measureStrips(page);
                for (const b of m.boxes) {
                    expect(b.namePx, b.addr).toBeGreaterThanOrEqual(12);
                    expect(b.cut, b.addr).toEqual([]);
                    expect(b.left, b.addr).toBeGreaterThanOrEqual(0);
                    expect(b.right, b.addr).toBeLessThanOrEqual(m.w);
                    if (s.fit) {
                        expect(b.top, b.addr).toBeGreaterThanOrEqual(0);
                        expect(b.bottom, b.addr).toBeLessThanOrEqual(m.h);
                    }
                }
                if (s.phone) {
                    // A list of one column whose rows take a finger.
                    expect(new Set(m.boxes.map((b) => Math.round(b.left))).size).toBe(1);
                    expect(Math.min(...m.boxes.map((b) => b.bottom - b.top))).toBeGreaterThanOrEqual(44);
                }
                await page.screenshot({ path: path.join(ARTIFACTS, `scale-dense-${s.viewport.width}x${s.viewport.height}.png`) });
                // The same screen with full cards, for a look at both: size M, or on a phone a
                // rig small enough for cards.
                await setView(page, s.phone ? { size: "a", hidden: addrs.slice(8) } : { size: "m", hidden: addrs.slice(shown) });
                await expect(page.locator("#grid .card:not(.strip)").first()).toBeVisible({ timeout: 20_000 });
                await expect(page.locator("#grid .card.strip")).toHaveCount(0);
                await page.waitForTimeout(1500);
                await page.screenshot({ path: path.join(ARTIFACTS, `scale-normal-${s.viewport.width}x${s.viewport.height}.png`) });
            } finally {
                await page.context().close();
            }
        });
    }
    const page = await open(browser, { width: 800, height: 600 });
    await setView(page, {});
    await page.context().close();
});

test("an offline unit is trouble: counted, red and reachable with A", async ({ browser }) => {
    test.setTimeout(90_000);
    const page = await open(browser, { width: 1920, height: 1080 });
    try {
        await setView(page, { size: "a" });
        // The board settles into strips first: a card drawn before that is gone from the page.
        await expect(page.locator("#grid.dense .card.strip")).toHaveCount(256, { timeout: 20_000 });
        // A flapping unit is offline for 10 s of every 40 s: wait for one that drops out now, so
        // that it stays offline for the rest of the test.
        const offline = page.locator("#grid .card.is-offline");
        const offNow = () => offline.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.addr!));
        const before = await offNow();
        await expect.poll(async () => (await offNow()).some((k) => !before.includes(k)), { timeout: 45_000 }).toBe(true);
        await expect(offline.first()).toHaveClass(/is-alert/);
        // Counted, and never drawn fainter than a healthy card, read in one go from the same page.
        const counted = await page.evaluate(() => {
            const off = document.querySelector("#grid .card.is-offline")!;
            const texts = [off, ...off.querySelectorAll(".s-name, .s-now, .c-name")];
            return {
                text: document.getElementById("alerts")!.textContent!.trim(),
                red: document.querySelectorAll("#grid .card.is-alert").length,
                off: document.querySelectorAll("#grid .card.is-offline").length,
                opacity: Math.min(...texts.map((e) => Number(getComputedStyle(e).opacity))),
            };
        });
        expect(counted.off).toBeGreaterThan(0);
        expect(counted.text).toBe(`${counted.red} ${counted.red === 1 ? "alert" : "alerts"}`);
        expect(counted.opacity).toBe(1);
        // A goes round the cards in trouble, offline ones included. The round is cut to the first
        // units and the ones offline now, so that it ends while they are still offline.
        const keep = await page.evaluate(() => [
            ...Array.from(document.querySelectorAll<HTMLElement>("#grid .card")).slice(0, 16).map((el) => el.dataset.addr!),
            ...Array.from(document.querySelectorAll<HTMLElement>("#grid .card.is-offline")).map((el) => el.dataset.addr!),
        ]);
        const all = await page.evaluate(() => Array.from(document.querySelectorAll<HTMLElement>("#grid .card")).map((el) => el.dataset.addr!));
        await setView(page, { size: "a", hidden: all.filter((a) => !keep.includes(a)) });
        await expect(page.locator("#grid .card")).toHaveCount(new Set(keep).size);
        let reached = false;
        for (let i = 0; i < keep.length + 2 && !reached; i++) {
            await page.keyboard.press("a");
            reached = await page.evaluate(() => document.activeElement?.matches(".card.is-offline") ?? false);
        }
        expect(reached).toBeTruthy();
    } finally {
        await setView(page, {});
        await page.context().close();
    }
});

// Trouble that ends is held on every screen until someone acknowledges it on any of them: the
// acknowledgements travel in the shared card view.
test("trouble that ends is held until acknowledged, and an acknowledgement clears it on every screen", async ({ browser }) => {
    test.setTimeout(90_000);
    const a = await open(browser, { width: 1920, height: 1080 });
    const b = await open(browser, { width: 1366, height: 768 });
    try {
        await setView(a, { size: "a" });
        // Low RF dips and dropouts end within seconds on the rig: wait for a mark held on both
        // screens (each screen holds the trouble its own polls saw).
        const heldOn = (p: Page) =>
            p.evaluate(() => [...document.querySelectorAll<HTMLElement>("#grid .card.is-held:not(.is-alert)")].map((e) => e.dataset.addr!));
        let addr = "";
        await expect
            .poll(
                async () => {
                    const onB = new Set(await heldOn(b));
                    addr = (await heldOn(a)).find((k) => onB.has(k)) ?? "";
                    return addr;
                },
                { timeout: 60_000, intervals: [500] },
            )
            .not.toBe("");
        const onA = a.locator(`#grid .card[data-addr="${addr}"]`);
        const onB = b.locator(`#grid .card[data-addr="${addr}"]`);
        await expect(onA.locator(".held-txt")).toContainText(/^Was .+ at .+ for \d+ (s|min)$/);
        // It holds: still there seconds later while the card is fine.
        await a.waitForTimeout(3000);
        await expect(onA).toHaveClass(/is-held/);
        await expect(onB).toHaveClass(/is-held/);
        await onA.getByRole("button", { name: /^Acknowledge/ }).click();
        await expect(onA).not.toHaveClass(/is-held/);
        await expect(onB).not.toHaveClass(/is-held/);
        // Shift+K: every held mark at once.
        await expect(a.locator("#ackAll")).toBeVisible({ timeout: 30_000 });
        await a.keyboard.press("Shift+K");
        await expect(a.locator("#grid .card.is-held:not(.is-alert)")).toHaveCount(0);
    } finally {
        await setView(a, {});
        await a.context().close();
        await b.context().close();
    }
});

test("Alerts first on a flapping rig: the order changes only when trouble begins", async ({ browser }) => {
    test.setTimeout(90_000);
    const page = await open(browser, { width: 2560, height: 1440 });
    try {
        await setView(page, { size: "a", sortMode: "alert" });
        await expect(page.locator("#grid .card")).toHaveCount(256, { timeout: 20_000 });
        // The screen takes the shared view at its next poll: sample only once it sorts by alerts.
        await expect(page.locator("#sortSel")).toHaveValue("alert");
        const sample = () =>
            page.evaluate(() => {
                const els = [...document.querySelectorAll<HTMLElement>("#grid .card")];
                return {
                    order: els.map((e) => e.dataset.addr!).join(" "),
                    up: els.filter((e) => e.matches(".is-alert, .is-held")).map((e) => e.dataset.addr!).sort().join(" "),
                };
            });
        let last = await sample();
        let changes = 0;
        for (let i = 0; i < 25; i++) {
            await page.waitForTimeout(1000);
            const now = await sample();
            if (now.order !== last.order) {
                changes++;
                // Only a card newly in trouble moves: the set of cards held up grew.
                const before = new Set(last.up.split(" "));
                expect(now.up.split(" ").some((k) => k && !before.has(k)), `step ${i}`).toBeTruthy();
            }
            last = now;
        }
        await page.screenshot({ path: path.join(ARTIFACTS, "scale-alerts-first-2560x1440.png") });
        test.info().annotations.push({ type: "order changes", description: `${changes} of 25 steps` });
    } finally {
        await setView(page, {});
        await page.context().close();
    }
});

test("the header keeps to one row from 1280 px up, with a show's worth of alerts in it", async ({ browser }) => {
    test.setTimeout(120_000);
    for (const width of [1280, 1366, 1920, 2560]) {
        await test.step(`${width} px`, async () => {
            const page = await open(browser, { width, height: 800 });
            try {
                await expect(page.locator("#alerts.on")).toBeVisible({ timeout: 20_000 });
                // Every part of the header shares one band across the top.
                const rows = await page.evaluate(() => {
                    const parts = Array.from(document.querySelectorAll("header.top > *, header.top > div > *"))
                        .map((e) => e.getBoundingClientRect())
                        .filter((r) => r.width > 1);
                    const top = Math.min(...parts.map((r) => r.bottom));
                    return parts.filter((r) => r.top >= top).length;
                });
                expect(rows).toBe(0);
            } finally {
                await page.context().close();
            }
        });
    }
});
