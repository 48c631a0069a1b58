// The shared card view: tabs, sort, size, hidden cards, drag order and free placement, made on one
// screen, reach every other screen on its next poll and outlast a reload.
import type { Browser, Locator, Page } from "@playwright/test";
import * as path from "node:path";
import { ARTIFACTS, DEMO_CARDS, card, expect, fromMenu, openCards, resetView, serverView, test, type Server } from "./fixtures";

const MAYA = "10.10.21.10:1";
const RAVI = "10.10.22.30:1";

const order = (page: Page) =>
    page.locator(".card").evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.addr));
const names = (page: Page) => page.locator(".card .c-name").allTextContents();

async function twoScreens(browser: Browser, server: Server): Promise<[Page, Page]> {
    const a = await (await browser.newContext()).newPage();
    const b = await (await browser.newContext()).newPage();
    await openCards(a, server);
    await openCards(b, server);
    return [a, b];
}

// Drags a card by its grip onto a point of another element.
async function dragGrip(page: Page, addr: string, to: { x: number; y: number }): Promise<void> {
    const grip = card(page, addr).locator(".grip");
    await grip.scrollIntoViewIfNeeded();
    const box = (await grip.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 12 });
    await page.mouse.up();
}

test("a view change on one screen shows on another after its next poll and survives a reload", async ({ browser, server }) => {
    const [a, b] = await twoScreens(browser, server);
    try {
        // Sort by name.
        await a.getByLabel("Sort").selectOption("name");
        const byName = ["Jonas", "Kofi", "Lena", "Mateo", "Maya", "Priya", "Ravi", "Sofia"];
        await expect.poll(() => names(a)).toEqual(byName);
        await expect.poll(() => names(b)).toEqual(byName);
        expect((await serverView(a, server)).sortMode).toBe("name");

        // Size.
        await a.getByRole("radio", { name: "Large" }).click();
        await expect(a.getByRole("radio", { name: "Large" })).toHaveAttribute("aria-checked", "true");
        await expect(b.locator("#grid")).toHaveClass(/size-l/);

        // Hide a card: gone on both screens, back from the Hidden cards dialog.
        await a.getByRole("button", { name: "Hide Maya" }).click();
        await expect(card(a, MAYA)).toHaveCount(0);
        await expect(card(b, MAYA)).toHaveCount(0);
        await expect(b.locator(".card")).toHaveCount(DEMO_CARDS.length - 1);
        await expect(b.locator("#hiddenBtn")).toHaveText("1 hidden");

        // Tabs by kind: the in-ear transmitters, then the chargers (none in the demo rig).
        await a.getByRole("tab", { name: /IEM/ }).click();
        await expect(a.locator(".card")).toHaveCount(2);
        await expect(b.locator(".card")).toHaveCount(2);
        await expect(b.getByRole("tab", { name: /IEM/ })).toHaveAttribute("aria-selected", "true");
        await a.getByRole("tab", { name: /Batteries/ }).click();
        await expect(b.locator(".card")).toHaveCount(0);
        await expect(b.locator("#empty")).toContainText("No cards on this tab");
        await a.getByRole("tab", { name: /Mics/ }).click();
        await expect(b.locator(".card")).toHaveCount(5);  // six mics, one hidden

        // All of it outlasts a reload.
        await b.reload();
        await expect(b.locator(".card")).toHaveCount(5);
        await expect(b.locator("#grid")).toHaveClass(/size-l/);
        await expect.poll(() => names(b)).toEqual(["Jonas", "Lena", "Mateo", "Priya", "Ravi"]);
        await expect(b.getByLabel("Sort")).toHaveValue("name");

        // Show the hidden card again, from the other screen.
        await b.getByRole("button", { name: "1 hidden" }).click();
        const dialog = b.getByRole("dialog", { name: "Hidden cards" });
        await b.screenshot({ path: path.join(ARTIFACTS, "hidden-cards-1280x720.png") });
        await dialog.getByRole("button", { name: "Show Maya" }).click();
        await expect(card(b, MAYA)).toHaveCount(1);
        await expect(card(a, MAYA)).toHaveCount(1);
        expect((await serverView(a, server)).hidden).toEqual([]);
    } finally {
        await resetView(a, server);
    }
});

test("dragging a card's grip sets the custom order for every screen; so do the arrow keys", async ({ browser, server }) => {
    const [a, b] = await twoScreens(browser, server);
    try {
        const start = await order(a);
        expect(start[0]).toBe(MAYA);
        // Ravi, last, onto the left half of Maya's card: Ravi first.
        const target = (await card(a, MAYA).boundingBox())!;
        await dragGrip(a, RAVI, { x: target.x + 20, y: target.y + target.height / 2 });
        const want = [RAVI, ...start.filter((x) => x !== RAVI)];
        await expect.poll(() => order(a)).toEqual(want);
        await expect.poll(() => order(b)).toEqual(want);
        expect((await serverView(a, server)).order).toEqual(want);

        // On the grip, the arrow keys move the card one place.
        await card(a, RAVI).locator(".grip").focus();
        await a.keyboard.press("ArrowRight");
        const moved = [want[1], RAVI, ...want.slice(2)];
        await expect.poll(() => order(b)).toEqual(moved);
        await expect(card(a, RAVI).locator(".grip")).toBeFocused();
        await expect(a.locator("#announce")).toContainText("Ravi moved to place 2 of 8");

        await b.reload();
        await expect.poll(() => order(b)).toEqual(moved);
    } finally {
        await resetView(a, server);
    }
});

test("free placement: a card stays where it was dropped, on every screen", async ({ browser, server }) => {
    const [a, b] = await twoScreens(browser, server);
    try {
        await a.getByLabel("Sort").selectOption("free");
        await expect(a.locator("#grid")).toHaveClass(/board/);
        await expect(b.locator("#grid")).toHaveClass(/board/);
        const board = (await a.locator("#grid").boundingBox())!;
        await dragGrip(a, MAYA, { x: board.x + board.width * 0.6, y: board.y + 200 });
        await expect.poll(async () => ((await serverView(a, server)).free as Record<string, number[]>)[MAYA]).toBeTruthy();
        const [x, y] = ((await serverView(a, server)).free as Record<string, number[]>)[MAYA]!;
        expect(x).toBeGreaterThan(30_000);
        expect(x).toBeLessThanOrEqual(100_000);
        expect(y).toBeGreaterThanOrEqual(0);
        // The other screen puts the card at the same share of its board.
        const slotX = (p: Page) => card(p, MAYA).locator("xpath=..").evaluate((e) => (e as HTMLElement).style.getPropertyValue("--x"));
        await expect.poll(() => slotX(b)).toBe(String(x / 100_000));

        await a.screenshot({ path: path.join(ARTIFACTS, "free-board-1280x720.png") });

        // Arrow keys nudge it by 2 % of the board.
        await card(a, MAYA).locator(".grip").focus();
        await a.keyboard.press("ArrowRight");
        await expect.poll(async () => ((await serverView(a, server)).free as Record<string, number[]>)[MAYA]![0]).toBe(Math.min(100_000, x + 2000));
        await b.reload();
        await expect.poll(() => slotX(b)).toBe(String(Math.min(100_000, x + 2000) / 100_000));
    } finally {
        await resetView(a, server);
    }
});

test("keyboard shortcuts and the functions the desktop menu calls", async ({ page, server }) => {
    await openCards(page, server);
    try {
        // S and Z step through the sorts and sizes, Shift goes back.
        await page.keyboard.press("s");
        await expect(page.getByLabel("Sort")).toHaveValue("free");
        await page.keyboard.press("Shift+S");
        await expect(page.getByLabel("Sort")).toHaveValue("custom");
        await page.keyboard.press("z");
        await expect(page.getByRole("radio", { name: "Large" })).toHaveAttribute("aria-checked", "true");
        await expect.poll(async () => (await serverView(page, server)).size).toBe("l");
        await page.keyboard.press("Shift+Z");
        await expect(page.getByRole("radio", { name: "Medium" })).toHaveAttribute("aria-checked", "true");

        for (const [key, title] of [
            ["?", "Keyboard shortcuts"],
            ["h", "Hidden cards"],
        ]) {
            await page.keyboard.press(key!);
            await expect(page.getByRole("dialog", { name: title })).toBeVisible();
            await page.keyboard.press("Escape");
            await expect(page.getByRole("dialog")).toHaveCount(0);
        }
        // Letters typed into a field are text, not shortcuts.
        await page.getByRole("button", { name: "Settings" }).click();
        await page.getByLabel("Host label").press("s");
        await expect(page.getByLabel("Host label")).toHaveValue("s");
        await page.keyboard.press("Escape");
        await expect(page.getByLabel("Sort")).toHaveValue("custom");

        // The menu's calls.
        const state = JSON.parse(await page.evaluate(() => (window as any).menuState()));
        const st = await (await page.request.get(`${server.url}/status`)).json();
        expect(state).toEqual({
            sort: "custom", size: "m", demo: true, startupprompt: st.startup_prompt, file: st.current_file ?? "", dirty: st.dirty,
        });
        await page.evaluate(() => (window as any).setSort("batt"));
        await page.evaluate(() => (window as any).setSize("a"));
        await expect(page.getByLabel("Sort")).toHaveValue("batt");
        await expect(page.getByRole("radio", { name: /Auto-fit/ })).toHaveAttribute("aria-checked", "true");
        await expect.poll(async () => JSON.parse(await page.evaluate(() => (window as any).menuState()))).toMatchObject({ sort: "batt", size: "a" });
        expect(await page.evaluate(() => [(window as any).LAST.demo, (window as any).LAST.startup_prompt])).toEqual([true, st.startup_prompt]);

        const status = await (await page.request.get(`${server.url}/status`)).json();
        await page.evaluate(() => (window as any).openAbout());
        const about = page.getByRole("dialog", { name: "About Quorvel" });
        await expect(about).toContainText(status.version);
        await expect(about).toContainText(status.codename);
        await page.keyboard.press("Escape");
        await page.evaluate(() => (window as any).openDoc("privacy"));
        await expect(page.getByRole("dialog", { name: "Privacy" })).toContainText("telemetry");
        await page.keyboard.press("Escape");
        await page.evaluate(() => (window as any).openKeys());
        await expect(page.getByRole("dialog", { name: "Keyboard shortcuts" })).toBeVisible();
        await page.keyboard.press("Escape");
        await page.evaluate(() => (window as any).openHidden());
        await expect(page.getByRole("dialog", { name: "Hidden cards" })).toBeVisible();
        await page.keyboard.press("Escape");

        // toggleDemo(false) and the D key ask the server for live mode (answered here without
        // leaving demo mode).
        const asked: string[] = [];
        await page.route(
            (u) => u.pathname === "/toggle",
            (route) => {
                asked.push(new URL(route.request().url()).search);
                return route.fulfill({ status: 403, contentType: "application/json", body: JSON.stringify({ ok: 0, error: "Only on the Quorvel computer" }) });
            },
        );
        // Both ask first: a No sends nothing.
        const questions: string[] = [];
        let answer = false;
        page.on("dialog", (d) => {
            questions.push(d.message());
            void (answer ? d.accept() : d.dismiss());
        });
        await page.keyboard.press("d");
        await page.evaluate(() => (window as any).toggleDemo(false));
        expect(questions).toEqual([expect.stringContaining("Switch to live gear?"), expect.stringContaining("Switch to live gear?")]);
        await page.waitForTimeout(300);
        expect(asked).toEqual([]);
        answer = true;
        await page.evaluate(() => (window as any).toggleDemo(false));
        await expect(page.locator(".toast.error")).toContainText("Only on the Quorvel computer");
        await page.keyboard.press("d");
        await expect.poll(() => asked).toEqual(["?demo=0", "?demo=0"]);
        expect(questions).toHaveLength(4);
    } finally {
        await resetView(page, server);
    }
});

test("settings: the host label and the accent colour reach every screen", async ({ browser, server }) => {
    const [a, b] = await twoScreens(browser, server);
    try {
        await a.getByRole("button", { name: "Settings" }).click();
        const dialog = a.getByRole("dialog", { name: "Settings" });
        const label = dialog.getByLabel("Host label");
        await expect(label).toHaveAttribute("placeholder", /.+/);  // the computer's own name
        await label.fill("FOH left");
        await dialog.getByRole("button", { name: "Save" }).click();
        await expect(dialog.getByRole("status").first()).toContainText("FOH left");
        await expect(b.locator("#hostLabel")).toHaveText("FOH left");
        expect((await (await a.request.get(`${server.url}/host/label`)).json()).name).toBe("FOH left");

        await dialog.getByRole("button", { name: "Sky" }).click();
        await expect(dialog.getByRole("button", { name: "Sky" })).toHaveAttribute("aria-pressed", "true");
        const accent = (p: Page) => p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim());
        await expect.poll(() => accent(b)).toBe("#47c1ff");
        expect((await (await a.request.get(`${server.url}/status`)).json()).accent).toBe("#47c1ff");

        // The standard colour clears the stored one; an empty label brings the default back.
        await dialog.getByRole("button", { name: "Amber" }).click();
        await expect.poll(async () => (await (await a.request.get(`${server.url}/status`)).json()).accent).toBe("");
        await label.fill("");
        await dialog.getByRole("button", { name: "Save" }).click();
        await expect(b.locator("#hostLabel")).toHaveText("Host Name");
    } finally {
        await a.request.post(`${server.url}/host/label?name=`);
        await a.request.post(`${server.url}/host/accent?c=`);
    }
});

test("settings: what the operator types before the stored label arrives is kept", async ({ page, server }) => {
    await openCards(page, server);
    // Hold the stored label back until the operator has typed.
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    await page.route("**/host/label", async (route) => {
        if (route.request().method() === "GET") await held;
        await route.continue();
    });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByLabel("Host label").pressSequentially("FOH");
    const answered = page.waitForResponse((r) => r.url().includes("/host/label") && r.request().method() === "GET");
    release();
    await answered;
    await expect(page.getByLabel("Host label")).toHaveValue("FOH");
    await page.unroute("**/host/label");
});

// The page menu and the dialogs it opens lie inside the window at every common width, phones and
// laptops to large monitors: nothing opens partly off screen.
// The box of `loc` when it leaves the window, else "inside".
const inside = (loc: Locator) =>
    loc.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const ok = r.width > 0 && r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
        return ok ? "inside" : `${r.left},${r.top} to ${r.right},${r.bottom} in ${innerWidth}x${innerHeight}`;
    });
const MENU_DIALOGS: Array<[RegExp, string]> = [
    [/^Event log/, "Event log"],
    [/^Gear/, "Gear"],
    [/^Alert thresholds/, "Alert thresholds"],
    [/^Settings/, "Settings"],
    [/^Keyboard shortcuts/, "Keyboard shortcuts"],
    [/^Report a problem/, "Report a problem"],
    [/^Spectrum/, "Spectrum"],
    [/^Venue and TV channels/, "Venue and TV channels"],
    [/^Backup frequencies/, "Backup frequencies"],
];
for (const width of [390, 768, 1280, 1366, 1536, 1920]) {
    test(`the menu and its dialogs open inside the window at ${width} px`, async ({ page, server }) => {
        await page.setViewportSize({ width, height: width === 390 ? 844 : 800 });
        await openCards(page, server);
        await page.getByRole("button", { name: "Menu" }).click();
        const menu = page.getByRole("menu");
        await expect(menu).toBeVisible();
        expect(await inside(menu), "the menu").toBe("inside");
        await page.keyboard.press("Escape");
        await expect(menu).toBeHidden();
        for (const [item, title] of MENU_DIALOGS) {
            await fromMenu(page, item);
            const dialog = page.getByRole("dialog", { name: new RegExp(`^${title}`) });
            await expect(dialog).toBeVisible();
            expect(await inside(dialog), title).toBe("inside");
            await page.keyboard.press("Escape");
            await expect(dialog).toBeHidden();
        }
    });
}
