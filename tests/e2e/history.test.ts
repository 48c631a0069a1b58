// The history screens against the real server in demo mode: a card's timeline, the event log with
// its CSV downloads and exports, and line check.
import type { Locator, Page, Request } from "@playwright/test";
import * as fs from "node:fs";
import * as path from "node:path";
import { ARTIFACTS, card, expect, openCards, test, type Server } from "./fixtures";

const MAYA = "10.10.21.10:1";
const PRIYA = "10.10.19.78:1";
const IEMS = ["10.10.20.40:1", "10.10.20.40:2"];

const PHONE = { width: 390, height: 844 };
const LAPTOP = { width: 1366, height: 768 };

// Waits until the logger (one tick every 2 s) has written `n` samples of `addr`.
async function samples(page: Page, server: Server, addr: string, n: number): Promise<void> {
    await expect
        .poll(async () => ((await (await page.request.get(`${server.url}/history?mins=10`)).json())[addr] ?? []).length, {
            timeout: 15_000,
        })
        .toBeGreaterThanOrEqual(n);
}

const asks = (pathname: string, mins: number) => (r: Request) => {
    const u = new URL(r.url());
    return u.pathname === pathname && u.searchParams.get("mins") === String(mins);
};

// How many pixels of a chart's canvas are close to `rgb`: the line drawn in that colour.
function pixels(canvas: Locator, rgb: [number, number, number]): Promise<number> {
    return canvas.evaluate((c: HTMLCanvasElement, want: number[]) => {
        const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) {
            if (Math.abs(d[i]! - want[0]!) < 24 && Math.abs(d[i + 1]! - want[1]!) < 24 && Math.abs(d[i + 2]! - want[2]!) < 24) n++;
        }
        return n;
    }, rgb);
}

async function stopCheck(page: Page, server: Server): Promise<void> {
    await page.request.post(`${server.url}/linecheck/stop`);
}

test("a card's timeline draws its samples, follows the window choice and refreshes", async ({ page, server }) => {
    await samples(page, server, MAYA, 3);
    await openCards(page, server);
    const maya = card(page, MAYA);
    await maya.hover();
    await maya.getByRole("button", { name: "Timeline of Maya" }).click();
    const dialog = page.getByRole("dialog", { name: "Timeline: Maya" });
    await expect(dialog).toBeVisible();
    await expect(dialog.locator("#tlStatus")).toHaveText(/^\d+ samples, the newest at \d\d:\d\d:\d\d/);
    expect(Number((await dialog.locator("#tlStatus").textContent())!.split(" ")[0])).toBeGreaterThanOrEqual(3);
    // The RF line is drawn in the RF colour, and each chart says what it shows in words.
    await expect.poll(() => pixels(dialog.locator(".tl-rf canvas"), [71, 193, 255])).toBeGreaterThan(8);
    await expect(dialog.locator(".tl-rf .tl-plot")).toHaveAttribute("aria-label", /^RF over the last 10 minutes: lowest \d+ %/);
    await expect(dialog.locator(".tl-af .tl-flags")).toHaveText("No clipping");
    // Audio reads in dBFS, as on the cards.
    await expect(dialog.locator(".tl-af .tl-plot")).toHaveAttribute("aria-label", /^Audio over the last 10 minutes: lowest \u2212\d+\.\d dBFS/);
    await expect(dialog.locator(".tl-af .tl-now")).toHaveText(/^\u2212?\d+\.\d dBFS$/);

    // Another window asks the server for it, and is asked again while the dialog stays open.
    const hour = dialog.getByRole("radio", { name: "1 h" });
    const first = page.waitForRequest(asks("/history", 60));
    await hour.click();
    await first;
    await expect(hour).toHaveAttribute("aria-checked", "true");
    await page.waitForRequest(asks("/history", 60), { timeout: 7_000 });
    await expect(dialog.locator("#tlCsv")).toHaveAttribute("href", "/history.csv?mins=60");

    // Esc closes it; T opens the timeline of the card in focus. Priya is low on battery all along,
    // which her battery chart says in words and shades red.
    await page.keyboard.press("Escape");
    await expect(dialog).toBeHidden();
    await card(page, PRIYA).focus();
    await page.keyboard.press("t");
    const priya = page.getByRole("dialog", { name: "Timeline: Priya" });
    await expect(priya).toBeVisible();
    await expect(priya.getByRole("radio", { name: "1 h" }), "the window choice is kept").toHaveAttribute("aria-checked", "true");
    await expect(priya.locator(".tl-batt .tl-flags")).toHaveText(/Low battery all along/);
    await expect.poll(() => pixels(priya.locator(".tl-batt canvas"), [255, 90, 95])).toBeGreaterThan(40);
});

test("the event log lists the demo rig's events newest first, filters by card and downloads CSV", async ({ page, server }) => {
    test.setTimeout(120_000);
    await openCards(page, server);
    // What the desktop window's View, Event log calls.
    await page.evaluate(() => (window as unknown as { openEventLog: () => void }).openEventLog());
    const dialog = page.getByRole("dialog", { name: "Event log" });
    await expect(dialog).toBeVisible();
    const rows = dialog.locator("tbody tr");
    // The SLXD4 drops out 10 s in every 40 and the ULXD4Q clips 3 s in every 18.
    await expect.poll(() => rows.count(), { timeout: 65_000 }).toBeGreaterThanOrEqual(2);
    const times = await rows.evaluateAll((els) => els.map((e) => Number((e as HTMLElement).dataset.t)));
    expect(times).toEqual([...times].sort((a, b) => b - a));
    await expect(rows.first().locator(".t")).toHaveText(/^\d\d:\d\d:\d\d$/);
    const bad = dialog.locator("tbody tr.bad");
    await expect(bad.first()).toBeVisible({ timeout: 40_000 });
    await expect(bad.first().locator(".what")).toHaveText(/^Problem: (Went offline|Audio clipping|Low RF)$/);
    await expect(bad.first().locator(".what svg")).toHaveCount(1);

    // Only the chosen card's events.
    const key = (await rows.first().getAttribute("data-key"))!;
    await dialog.getByLabel("Card").selectOption(key);
    await expect(dialog.locator("#evCount")).toHaveText(/^\d+ of \d+ events in the last 4 hours$/);
    const keys = await rows.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.key));
    expect(keys.length).toBeGreaterThan(0);
    expect(new Set(keys)).toEqual(new Set([key]));
    await dialog.getByLabel("Card").selectOption("");

    const day = page.waitForRequest(asks("/eventlog", 1440));
    await dialog.getByRole("radio", { name: "24 h" }).click();
    await day;

    // Both CSV files come down as text with their header row.
    for (const [name, file, header] of [
        ["Download CSV", "Quorvel-events.csv", "time,card,event"],
        ["Download timeline CSV", "Quorvel-timeline.csv", "time,ts,key,name,rf_pct"],
    ]) {
        const [download] = await Promise.all([page.waitForEvent("download"), dialog.getByRole("link", { name, exact: true }).click()]);
        expect(download.suggestedFilename()).toBe(file);
        const text = fs.readFileSync((await download.path())!, "utf8");
        expect(text.startsWith(header), text.slice(0, 80)).toBe(true);
    }

    // The exports open the save dialog on the Quorvel computer; with no display here it counts as
    // cancelled, and the page says so.
    for (const name of [/^Export events/, /^Export timeline/]) {
        await dialog.getByRole("button", { name }).click();
        await expect(dialog.locator("#exportStatus")).toHaveText("Cancelled: nothing was saved.");
    }
    await page.keyboard.press("Escape");
    // File, Export in the desktop window.
    await page.evaluate(() => (window as unknown as { exportCsv: () => void }).exportCsv());
    await expect(page.locator(".toast").last()).toHaveText("Cancelled: nothing was saved.");
});

test("a line check marks the waiting mics, then completes by itself; a stop ends it on every screen", async ({ page, server }) => {
    await openCards(page, server);
    try {
        await page.getByRole("button", { name: /^Line check/ }).click();
        const dialog = page.getByRole("dialog", { name: "Line check" });
        const level = dialog.getByLabel("Check level");
        await expect(level).toBeFocused();
        await expect(level).toHaveValue("\u221240.0");

        // A level out of range is refused in words and nothing is sent.
        const sent: string[] = [];
        page.on("request", (r) => {
            if (new URL(r.url()).pathname.startsWith("/linecheck")) sent.push(r.url());
        });
        await level.fill("-50");
        await page.keyboard.press("Enter");
        await expect(dialog.locator("#lcStatus")).toHaveText("Type a number of dBFS from \u221249.5 to 0.0.");
        expect(sent).toEqual([]);

        // At the bottom of the meter every online mic passes at the logger's next tick.
        await level.fill("-49.5");
        const waiting = page.waitForSelector(".card .c-head.lc-wait", { timeout: 5_000 });
        await dialog.getByRole("button", { name: "Start line check" }).click();
        await waiting;
        await expect(page.locator("#lcBtn")).toHaveText(/Line check\s*complete/, { timeout: 12_000 });
        await expect(page.locator(".toast").filter({ hasText: "Line check complete" })).toBeVisible();
        await expect(page.locator(".c-head.lc-wait")).toHaveCount(0);
        expect(await page.locator(".c-head.lc-pass").count()).toBeGreaterThanOrEqual(5);
        for (const iem of IEMS) await expect(card(page, iem).locator(".lc-badge"), "in-ear packs are not mics").toHaveCount(0);
        await expect(dialog.locator("#lcLast")).toHaveText(/^Line check complete at \d\d:\d\d:\d\d: all \d+ mics passed\.$/);
        const ended = (await (await page.request.get(`${server.url}/status`)).json()).linecheck.ended;
        expect(ended.how).toBe("auto");

        // At full scale no mic passes: the header counts, the cards wait, until Stop.
        await level.fill("0");
        await dialog.getByRole("button", { name: "Start line check" }).click();
        await expect(page.locator("#lcBtn")).toHaveText(/^Line check\s*0\/\d+/);
        await expect(card(page, MAYA).locator(".c-sub")).toHaveText("Waiting for line check");
        await expect(dialog.locator(".lc-list li.wait").first()).toBeVisible();
        // A stop from another screen reaches this one.
        await stopCheck(page, server);
        await expect(page.locator("#lcBtn")).toHaveText("Line check");
        await expect(page.locator(".c-head.lc-wait")).toHaveCount(0);
        await expect(dialog.locator("#lcLast")).toHaveText(/^The last check was stopped at/);
    } finally {
        await stopCheck(page, server);
    }
});

test("screenshots of the timeline, the event log and line check at laptop and phone sizes", async ({ browser, server }) => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    try {
        for (const [name, size] of [
            ["laptop", LAPTOP],
            ["phone", PHONE],
        ] as const) {
            const phone = name === "phone";
            const context = await browser.newContext(phone ? { viewport: size, isMobile: true, hasTouch: true, deviceScaleFactor: 2 } : { viewport: size });
            const page = await context.newPage();
            await openCards(page, server, phone ? "?k=abc" : "");
            const shot = async (what: string) => {
                await page.screenshot({ path: path.join(ARTIFACTS, `${what}-${name}-${size.width}x${size.height}.png`) });
                if (!phone) return;
                // Every control a finger uses in the open dialog is at least 44 px tall.
                const small = await page.evaluate(() =>
                    Array.from(document.querySelectorAll<HTMLElement>("dialog[open] :is(button, a[href], select, input)"))
                        .filter((e) => e.getClientRects().length)
                        .map((e) => [e.getAttribute("aria-label") || e.textContent, e.getBoundingClientRect().height] as const)
                        .filter(([, h]) => h < 44),
                );
                expect(small, what).toEqual([]);
                expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(size.width);
            };

            await card(page, PRIYA).getByRole("button", { name: "Timeline of Priya" }).click();
            const timeline = page.getByRole("dialog", { name: "Timeline: Priya" });
            await expect(timeline.locator("#tlStatus")).toHaveText(/samples/);
            await page.waitForTimeout(300);
            await shot("timeline");
            await page.keyboard.press("Escape");

            await page.keyboard.press("e");
            const log = page.getByRole("dialog", { name: "Event log" });
            await expect(log.locator("tbody tr").first()).toBeVisible({ timeout: 30_000 });
            if (phone) await expect(log.locator("#evCsv")).toHaveAttribute("href", /[?&]k=abc(&|$)/);
            await shot("eventlog");
            await page.keyboard.press("Escape");

            await page.request.post(`${server.url}/linecheck/start?min_audio=80`);
            await page.keyboard.press("l");
            await expect(page.getByRole("dialog", { name: "Line check" }).locator(".lc-list li").first()).toBeVisible();
            await page.waitForTimeout(2500);
            await shot("linecheck");
            await page.keyboard.press("Escape");
            await expect(page.locator("#lcBtn")).toHaveText(/^Line check\s*\d+\/\d+/);
            await shot("linecheck-cards");
            await stopCheck(page, server);
            await context.close();
        }
    } finally {
        await fetch(`${server.url}/linecheck/stop`, { method: "POST" });
    }
});
