// The channel cards page against the real server in demo mode.
import type { Locator, Page } from "@playwright/test";
import * as fs from "node:fs";
import * as path from "node:path";
import { ARTIFACTS, DEMO_CARDS, asGuest, card, expect, fromMenu, openCards, test, type Server } from "./fixtures";

const SLXD4 = "10.10.22.30:1";
// ULXD4Q channel 1 is always low on battery and clips 3 s in every 18; the AD4D channel is healthy.
const PRIYA = "10.10.19.78:1";
const MAYA = "10.10.21.10:1";

async function serverNow(page: Page, server: Server): Promise<number> {
    const res = await page.request.get(`${server.url}/status`);
    expect(res.ok()).toBeTruthy();
    return (await res.json()).now as number;
}

// The header's button where there is room for it, else the page's menu.
async function openThresholds(page: Page): Promise<Locator> {
    const button = page.getByRole("button", { name: "Thresholds" });
    if (await button.isVisible()) await button.click();
    else {
        await fromMenu(page, "Alert thresholds");
    }
    const dialog = page.getByRole("dialog", { name: "Alert thresholds" });
    await expect(dialog).toBeVisible();
    return dialog;
}

const isThresholds = (u: URL) => u.pathname === "/thresholds";

test("the demo rig shows eight cards with frequencies, live meters and batteries", async ({ page, server }) => {
    await openCards(page, server);
    await expect(page.locator("#conn")).toHaveText("Connected");
    await expect(page.locator("#modePill")).toHaveText("Demo");
    for (const [addr, mhz] of DEMO_CARDS) {
        await expect(card(page, addr).locator(".freq"), addr).toHaveText(`${mhz}MHz`);
    }
    // Cards keep the server's order: devices as listed, channels ascending.
    const order = await page.locator(".card").evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.addr));
    expect(order.filter((a) => a!.startsWith("10.10.19.78"))).toEqual(["10.10.19.78:1", "10.10.19.78:2", "10.10.19.78:3"]);

    // The meters are fed by /meters: an AD4D channel sits at 81-92 % RF and 46-82 % audio.
    const ad4d = card(page, "10.10.21.10:1");
    await expect
        .poll(async () => Number(await ad4d.locator(".meter.rf").getAttribute("aria-valuenow")))
        .toBeGreaterThan(50);
    await expect(ad4d.locator(".af-val")).toHaveText(/^\u2212?\d+\.\d dBFS$/);
    await expect(ad4d.locator(".q-tag")).toBeVisible();

    // ULXD4Q channel 1: one battery bar, 90 minutes left, dBm known, antenna letters shown.
    const low = card(page, "10.10.19.78:1");
    await expect(low.locator(".batt-time")).toHaveText("1h 30m");
    await expect(low.locator(".batt i.on")).toHaveCount(1);
    await expect(low.locator(".batt")).toHaveClass(/low/);
    await expect(low.locator(".rf-val")).toContainText("dBm");
    await expect(low.locator(".ant-tag")).toBeVisible();

    // In-ear transmitters: on air or RF muted, with their power, and no battery.
    const iem = card(page, "10.10.20.40:1");
    await expect(iem.locator(".lamp")).toHaveText(/ON AIR/);
    await expect(iem.locator(".tx-pow")).toHaveText("TX 100 mW");
    await expect(iem.locator(".batt-time")).toHaveText("\u2014");
    await expect(iem.locator(".meter.af"), "the P10T reports no audio level").toBeHidden();
    await expect(card(page, "10.10.20.40:2").locator(".lamp")).toHaveText(/ON AIR|RF MUTED/);
});

test("the SLXD4 goes offline during its outage window and comes back", async ({ page, server }) => {
    test.setTimeout(100_000);
    await openCards(page, server);
    const slx = card(page, SLXD4);
    // Start from an online card so that the outage is a change the page has to follow.
    await expect(slx).not.toHaveClass(/is-offline/, { timeout: 15_000 });
    const t = Math.floor(await serverNow(page, server)) % 40;
    const untilOutage = t < 30 ? 30 - t : 70 - t;

    await expect(slx).toHaveClass(/is-offline/, { timeout: (untilOutage + 6) * 1000 });
    await expect(slx.locator(".badge")).toHaveText("OFFLINE");
    await expect(slx.locator(".seen")).toHaveText(/^Last seen \d+s ago$/);
    await expect(slx.locator(".meter.rf")).toHaveAttribute("aria-valuenow", "0");
    await expect(page.locator("#count")).toHaveText("7 / 8 online");
    const now = Math.floor(await serverNow(page, server)) % 40;
    expect(now, "the server agrees that this is the outage window").toBeGreaterThanOrEqual(30);

    await expect(slx).not.toHaveClass(/is-offline/, { timeout: 16_000 });
    await expect(slx.locator(".badge")).toHaveText("");
    await expect(page.locator("#count")).toHaveText("8 / 8 online");
});

// The meters arrive five times a second and the flags once a second: when the meters say what the
// flags do not (here a channel missing from /meters while /status has it online), the page asks
// for /status at once instead of showing both until its next poll.
test("meters that disagree with the last status bring a new status at once", async ({ page, server }) => {
    await openCards(page, server);
    await expect(card(page, MAYA)).not.toHaveClass(/is-offline/);
    const asked: number[] = [];
    page.on("request", (r) => {
        if (new URL(r.url()).pathname === "/status") asked.push(Date.now());
    });
    await page.route(
        (u) => u.pathname === "/meters",
        async (route) => {
            const res = await route.fetch();
            const body = await res.json();
            delete body[MAYA];
            await route.fulfill({ response: res, json: body });
        },
    );
    const from = Date.now();
    await page.waitForTimeout(4000);
    // Once a second would be four or five; the page asks every 400 ms or so while they disagree.
    expect(asked.filter((t) => t >= from).length).toBeGreaterThanOrEqual(7);
    await page.unrouteAll({ behavior: "ignoreErrors" });
});

test("the Demo switch goes to live and back", async ({ page, server }) => {
    // Live mode may look for gear on the network: only inside the isolated namespace (tests/e2e/run).
    test.skip(process.env.QV_ISOLATED !== "1", "live mode outside the isolated network namespace");
    await openCards(page, server);
    const sw = page.getByRole("switch", { name: "Demo" });
    await expect(sw).toHaveAttribute("aria-checked", "true");
    // The switch asks first, every time.
    const asked: string[] = [];
    page.on("dialog", (d) => {
        asked.push(d.message());
        void d.accept();
    });
    try {
        await sw.click();
        await expect(sw).toHaveAttribute("aria-checked", "false");
        await expect(page.locator("#modePill")).toHaveText("Live");
        await expect(page.locator(".card")).toHaveCount(0);
        await expect(page.locator("#empty")).toBeVisible();
        expect((await (await page.request.get(`${server.url}/status`)).json()).demo).toBe(false);

        // Back with the keyboard.
        await sw.focus();
        await page.keyboard.press("Space");
        await expect(sw).toHaveAttribute("aria-checked", "true");
        await expect(page.locator("#modePill")).toHaveText("Demo");
        await expect(page.locator(".card")).toHaveCount(DEMO_CARDS.length);
        expect(asked).toEqual([expect.stringMatching(/^Switch to live gear\?/), expect.stringMatching(/^Switch to the demo rig\?/)]);
    } finally {
        await page.request.post(`${server.url}/toggle?demo=1`);
    }
});

test("a refusal and a lost server are said in words, and the page recovers", async ({ page, server }) => {
    await openCards(page, server);
    // A 403 from the server is shown, not swallowed; the switch stays as it was.
    await page.route((u) => u.pathname === "/toggle", (route) =>
        route.fulfill({
            status: 403,
            contentType: "application/json",
            body: JSON.stringify({ ok: 0, error: "Only on the Quorvel computer" }),
        }),
    );
    page.once("dialog", (d) => void d.accept());
    await page.getByRole("switch", { name: "Demo" }).click();
    await expect(page.locator(".toast.error")).toContainText("Only on the Quorvel computer");
    await expect(page.getByRole("switch", { name: "Demo" })).toHaveAttribute("aria-checked", "true");

    // /status failing: "Server not reachable" within 3 s, then back by itself.
    const status = (u: URL) => u.pathname === "/status";
    await page.route(status, (route) => route.abort("connectionrefused"));
    const lost = Date.now();
    await expect(page.locator("#conn")).toHaveText("Server not reachable", { timeout: 3000 });
    expect(Date.now() - lost).toBeLessThan(3000);
    await expect(page.locator("#banner")).toBeVisible();
    await page.unroute(status);
    await expect(page.locator("#conn")).toHaveText("Connected", { timeout: 4000 });
    await expect(page.locator("#banner")).toBeHidden();
});

test("a key in the page address goes on every API call", async ({ page, server }) => {
    const calls: string[] = [];
    page.on("request", (req) => {
        const u = new URL(req.url());
        if (["/status", "/meters", "/doc"].includes(u.pathname)) calls.push(u.pathname + u.search);
    });
    await openCards(page, server, "?k=abc%2B1");
    await page.getByRole("link", { name: "Privacy" }).click();
    await expect(page.locator("#docBody")).toContainText("telemetry");
    await expect.poll(() => calls.filter((c) => c.startsWith("/meters")).length).toBeGreaterThan(1);
    // After the first full reply the page asks only for what changed.
    await expect.poll(() => calls.some((c) => c.startsWith("/status?") && c.includes("rev="))).toBe(true);
    for (const c of calls) expect(new URLSearchParams(c.split("?")[1] ?? "").get("k"), c).toBe("abc+1");
});

test("the documents open as text in a dialog", async ({ page, server }) => {
    await openCards(page, server);
    for (const [link, text] of [
        ["User guide", "./run --demo"],
        ["Privacy", "no telemetry"],
        ["Licence", "Quorvel developers"],
    ]) {
        await page.getByRole("link", { name: link }).click();
        const dialog = page.getByRole("dialog");
        await expect(dialog).toBeVisible();
        await expect(dialog.locator("#docBody")).toContainText(text);
        await page.keyboard.press("Escape");
        await expect(dialog).toBeHidden();
    }
});

test("the scenes pop-out shows the scene and the host label", async ({ page, server }) => {
    await page.goto(`${server.url}/scenes`);
    await expect(page.locator("#scene")).toHaveText("No scene");
    await expect(page.locator("#host")).toHaveText("Host Name");
    await expect(page.locator("#connText")).toHaveText("Connected");
});

test("alert flags show in words on a red card without moving it, and the header counts them", async ({ page, server }) => {
    await openCards(page, server);
    const priya = card(page, PRIYA);
    const maya = card(page, MAYA);
    const flags = priya.locator(".flag");
    await expect(flags.filter({ hasText: "Low battery" })).toBeVisible();
    await expect(flags.filter({ hasText: "Low battery" }).locator("svg")).toHaveCount(1);
    await expect(priya).toHaveClass(/is-alert/);
    await expect(maya).not.toHaveClass(/is-alert/);
    await expect(maya.locator(".flag")).toHaveCount(0);

    // The header counts exactly the red cards (read in one go, as the page draws both together).
    const counted = () =>
        page.evaluate(() => ({
            text: document.getElementById("alerts")!.textContent!.trim(),
            red: document.querySelectorAll(".card.is-alert").length,
        }));
    const now = await counted();
    expect(now.red).toBeGreaterThanOrEqual(1);
    expect(now.text).toBe(`${now.red} ${now.red === 1 ? "alert" : "alerts"}`);
    await expect(page.locator("#alerts")).toHaveClass(/\bon\b/);
    await page.locator("#alerts").click();
    await expect(page.locator(".card.is-alert:focus")).toHaveCount(1);

    // Clipping comes and goes beside the battery flag; the card keeps the height of a healthy one.
    const height = (l: Locator) => l.evaluate((e) => e.getBoundingClientRect().height);
    await expect(flags).toHaveText(["Clipping", "Low battery"], { timeout: 22_000 });
    expect(await height(priya)).toBe(await height(maya));
    await expect(flags).toHaveText(["Low battery"], { timeout: 8_000 });
    expect(await height(priya)).toBe(await height(maya));
});

test("the thresholds dialog shows what the server stored, and it lasts", async ({ page, server }) => {
    await openCards(page, server);
    const fields: Array<[string, string, string]> = [
        ["Low RF below", "rf", "25"],
        ["Clipping at or above", "clip", "\u22122.5"],
        ["Low battery at or below", "batt", "2"],
        ["Backup hot above", "backup_dbm", "-80"],
    ];
    try {
        let dialog = await openThresholds(page);
        for (const [label, , value] of fields) await expect(dialog.getByLabel(label), label).toHaveValue(value);
        const rf = dialog.getByLabel("Low RF below");
        await expect(rf).toBeFocused();
        await rf.fill("150");
        const posted = page.waitForRequest((r) => isThresholds(new URL(r.url())));
        await dialog.getByRole("button", { name: "Save" }).click();
        const query = new URL((await posted).url()).searchParams;
        // Audio is typed in dBFS and sent as the gear's level (-2.5 dBFS is 95).
        for (const [, key, value] of fields) expect(query.get(key), key).toBe(key === "rf" ? "150" : key === "clip" ? "95" : value);
        await expect(rf).toHaveValue("100");
        await expect(dialog.getByRole("status")).toHaveText("Saved. Stored: RF 100 (clamped)");
        // Every transmitting mic is below 100 % RF now.
        await expect(card(page, MAYA).locator(".flag")).toHaveText(["Low RF"]);

        // Tab goes round inside the dialog; Esc closes it and gives focus back.
        for (let i = 0; i < 7; i++) {
            await page.keyboard.press("Tab");
            expect(await page.evaluate(() => document.getElementById("thrDlg")!.contains(document.activeElement))).toBe(true);
        }
        await page.keyboard.press("Escape");
        await expect(dialog).toBeHidden();
        await expect(page.getByRole("button", { name: "Thresholds" })).toBeFocused();

        await openCards(page, server);
        dialog = await openThresholds(page);
        await expect(dialog.getByLabel("Low RF below")).toHaveValue("100");
        await dialog.getByLabel("Low RF below").fill("25");
        await page.keyboard.press("Enter");
        await expect(dialog.getByRole("status")).toHaveText("Saved.");
        await expect(card(page, MAYA).locator(".flag")).toHaveCount(0);
    } finally {
        await page.request.post(`${server.url}/thresholds?rf=25&clip=95&batt=2&backup_dbm=-80`);
    }
});

test("the thresholds dialog sends nothing until every field holds a value it takes, and says a refusal", async ({ page, server }) => {
    await openCards(page, server);
    const sent: string[] = [];
    page.on("request", (r) => {
        if (isThresholds(new URL(r.url()))) sent.push(r.url());
    });
    const dialog = await openThresholds(page);
    const cases: Array<[string, string, RegExp]> = [
        ["Low RF below", "abc", /Type a whole number\./],
        ["Clipping at or above", "  ", /Type a value\./],
        ["Low battery at or below", "1.5", /Whole numbers only/],
        ["Backup hot above", "-80dBm", /Type a whole number\./],
        ["Clipping at or above", "3", /Type a number of dBFS from \u221250\.0 to 0\.0\.$/],
    ];
    for (const [label, typed, error] of cases) {
        const input = dialog.getByLabel(label);
        const before = await input.inputValue();
        await input.fill(typed);
        await dialog.getByRole("button", { name: "Save" }).click();
        await expect(input, label).toHaveAttribute("aria-invalid", "true");
        await expect(input, label).toBeFocused();
        await expect(input, label).toHaveAccessibleDescription(error);
        await expect(dialog.getByRole("status")).toHaveText("Nothing saved: fix the marked field.");
        await input.fill(before);
        await expect(input, label).toHaveAttribute("aria-invalid", "false");
    }
    expect(sent).toEqual([]);

    await page.route(isThresholds, (route) =>
        route.fulfill({ status: 403, contentType: "application/json", body: JSON.stringify({ ok: 0, error: "Only on the Quorvel computer" }) }),
    );
    await dialog.getByRole("button", { name: "Save" }).click();
    await expect(dialog.getByRole("status")).toHaveText("Not saved: Only on the Quorvel computer");
});

test("the OS alerts switch follows the server both ways, on the host and on phones", async ({ page, server }) => {
    const stored = async () => (await (await page.request.get(`${server.url}/status`)).json()).native_alerts as boolean;
    const start = await stored();
    await openCards(page, server);
    const sw = page.getByRole("switch", { name: "OS alerts" });
    await expect(sw).toHaveAttribute("aria-checked", String(start));
    try {
        await sw.click();
        await expect(sw).toHaveAttribute("aria-checked", String(!start));
        expect(await stored()).toBe(!start);
        await sw.press("Space");
        await expect(sw).toHaveAttribute("aria-checked", String(start));
        expect(await stored()).toBe(start);
        // A change made on another screen reaches this one.
        await page.request.post(`${server.url}/notify/allow?on=${start ? 0 : 1}`);
        await expect(sw).toHaveAttribute("aria-checked", String(!start));
    } finally {
        await page.request.post(`${server.url}/notify/allow?on=${start ? 1 : 0}`);
    }

    // A phone gets the switch but not the thresholds.
    await asGuest(page);
    await openCards(page, server);
    await expect(sw).toBeVisible();
    await expect(page.getByRole("button", { name: "Thresholds" })).toBeHidden();
    await page.unrouteAll({ behavior: "ignoreErrors" });
});

test("screenshots at phone, laptop and large sizes", async ({ page, server }) => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    for (const [name, width, height] of [
        ["phone", 390, 844],
        ["laptop", 1366, 768],
        ["large", 2560, 1440],
    ] as const) {
        await page.setViewportSize({ width, height });
        await openCards(page, server);
        await expect
            .poll(async () => Number(await card(page, "10.10.21.10:1").locator(".meter.af").getAttribute("aria-valuenow")))
            .toBeGreaterThan(0);
        // One column on a phone held in one hand; several side by side on a laptop.
        const lefts = await page.locator(".card").evaluateAll((els) => new Set(els.map((e) => e.getBoundingClientRect().left)).size);
        if (name === "phone") expect(lefts).toBe(1);
        else expect(lefts).toBeGreaterThan(2);
        // Nothing in the header pushes the page sideways.
        expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(width);
        await page.waitForTimeout(600);  // let the bars settle into their animation
        if (name === "phone") {
            // A full-page picture reaches past the screen, where cards are not drawn until they
            // scroll into view: draw them all for the picture.
            await page.addStyleTag({ content: ".card { content-visibility: visible !important; }" });
            await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
            await page.waitForTimeout(700);
            await page.evaluate(() => scrollTo(0, 0));
        }
        await page.screenshot({ path: path.join(ARTIFACTS, `cards-${name}-${width}x${height}.png`), fullPage: name === "phone" });
        if (name !== "large") {
            const dialog = await openThresholds(page);
            await page.screenshot({ path: path.join(ARTIFACTS, `thresholds-${name}-${width}x${height}.png`) });
            await page.keyboard.press("Escape");
            await expect(dialog).toBeHidden();
        }
        if (name === "laptop") {
            await page.getByRole("button", { name: "Menu" }).click();
            await page.screenshot({ path: path.join(ARTIFACTS, `menu-${name}-${width}x${height}.png`) });
            await page.keyboard.press("Escape");
            await page.getByRole("button", { name: "Settings" }).click();
            await page.screenshot({ path: path.join(ARTIFACTS, `settings-${name}-${width}x${height}.png`) });
            await page.keyboard.press("Escape");
        }
    }
});
