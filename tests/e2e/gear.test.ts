// Live gear on the page: Identify on the cards, the gear panel and forgetting offline units,
// against the demo rig and against simulated Shure units in live mode.
import type { Page } from "@playwright/test";
import * as fs from "node:fs";
import * as path from "node:path";
import { ARTIFACTS, BIN, DEMO_CARDS, PHONE, asGuest, card, expect, fromMenu, openCards, startServer, startShureSim, stopServer, test, type Server } from "./fixtures";

async function openGearFromMenu(page: Page) {
    await fromMenu(page, "Gear\u2026");
    const panel = page.getByRole("dialog", { name: "Gear" });
    await expect(panel).toBeVisible();
    return panel;
}

test("Identify on a card asks for that channel's unit and says whether it flashes", async ({ page, server }) => {
    await openCards(page, server);
    // `fake`: the answer put in the server's place; null lets the demo rig answer.
    const cases: Array<{ addr: string; fake: number | null; says: string; lit: boolean }> = [
        { addr: "10.10.21.10:1", fake: null, says: "Flashing the unit for 8 s", lit: true },
        { addr: "10.10.19.78:2", fake: 0, says: "This unit can't identify", lit: false },
    ];
    for (const c of cases) {
        await page.unroute("**/identify*");
        if (c.fake !== null) await page.route("**/identify*", (r) => r.fulfill({ json: { ok: c.fake } }));
        const el = card(page, c.addr);
        await el.hover();
        const sent = page.waitForRequest((r) => new URL(r.url()).pathname === "/identify");
        await el.getByRole("button", { name: /^Identify / }).click();
        const req = await sent;
        expect(req.method(), c.addr).toBe("POST");
        expect(new URL(req.url()).searchParams.get("key"), c.addr).toBe(c.addr);
        await expect(page.locator(".toast").last(), c.addr).toContainText(c.says);
        if (c.lit) await expect(el.locator(".c-ident"), c.addr).toHaveText("Flashing");
        else await expect(el.locator(".c-ident"), c.addr).toHaveText("Identify");
    }
});

test("the gear panel in demo mode says no gear is polled and lists the demo units", async ({ page, server }) => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await openCards(page, server);
    const panel = await openGearFromMenu(page);
    await expect(panel.locator("#gearDemo")).toContainText("Demo mode: no gear is polled");
    await expect(panel.getByRole("list", { name: "Backends" })).toHaveCount(0);
    // One row per unit, with its address and its number of channels.
    const perUnit = new Map<string, number>();
    for (const [addr] of DEMO_CARDS) perUnit.set(addr.split(":")[0]!, (perUnit.get(addr.split(":")[0]!) ?? 0) + 1);
    const rows = panel.getByRole("list", { name: "Units" }).getByRole("listitem");
    await expect(rows).toHaveCount(perUnit.size);
    for (const [ip, n] of perUnit) {
        await expect(rows.filter({ hasText: ip }), ip).toContainText(`${n} channel${n === 1 ? "" : "s"}`);
    }
    await expect(panel.getByRole("button", { name: "Forget offline devices" })).toBeVisible();
    await page.screenshot({ path: path.join(ARTIFACTS, "gear-demo-1280x720.png") });
    await page.keyboard.press("Escape");
    await expect(panel).toBeHidden();

    // The desktop window's menu opens it through the page function; a guest gets no Forget button.
    await asGuest(page);
    await page.reload();
    await expect(page.locator(".card")).toHaveCount(DEMO_CARDS.length);
    await page.evaluate(() => (window as unknown as { openGear: () => void }).openGear());
    await expect(panel.locator("#gearDemo")).toBeVisible();
    await expect(panel.getByRole("button", { name: "Forget offline devices" })).toHaveCount(0);
    await page.unrouteAll({ behavior: "ignoreErrors" });
});

test("live Shure units: cards, Identify, the gear panel, a unit going offline and forgetting it", async ({ browser }) => {
    test.skip(process.env.QV_ISOLATED !== "1", "live mode runs only inside the isolated network namespace (tests/e2e/run)");
    test.setTimeout(120_000);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const sim = await startShureSim();
    let server: Server | null = null;
    try {
        expect(await sim.ctl("add ULXD4Q 10.77.0.20 Rack-A")).toMatch(/^ok added/);
        expect(await sim.ctl("add P10T 10.77.0.22")).toMatch(/^ok added/);
        server = await startServer(BIN, [], { SHURE_IPS: "10.77.0.20,10.77.0.22" });
        const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
        const page = await context.newPage();
        await page.goto(server.url);
        const online = (ip: string) => page.locator(`.card[data-addr^="${ip}:"]:not(.is-offline)`);
        await expect(online("10.77.0.20")).toHaveCount(4, { timeout: 30_000 });
        await expect(online("10.77.0.22")).toHaveCount(2, { timeout: 10_000 });
        await expect(page.locator("#modePill")).toHaveText("Live");
        await expect(card(page, "10.77.0.22:1").locator(".lamp")).toHaveText(/ON AIR/);

        // Identify reaches the unit as a flash of that channel.
        const ch2 = card(page, "10.77.0.20:2");
        await ch2.hover();
        await ch2.getByRole("button", { name: /^Identify / }).click();
        await expect(page.locator(".toast").last()).toContainText("Flashing the unit for 8 s");
        await expect(ch2.locator(".c-ident")).toHaveText("Flashing");
        await expect.poll(() => sim.ctl("flash? 10.77.0.20")).toContain('"2 ON"');
        await page.screenshot({ path: path.join(ARTIFACTS, "live-cards-laptop-1366x768.png") });

        await page.evaluate(() => (window as unknown as { openGear: () => void }).openGear());
        const panel = page.getByRole("dialog", { name: "Gear" });
        const backends = panel.getByRole("list", { name: "Backends" }).getByRole("listitem");
        const units = panel.getByRole("list", { name: "Units" }).getByRole("listitem");
        await expect(backends).toHaveText([/Shure\s*2 units/]);
        await expect(units.filter({ hasText: "10.77.0.20" })).toContainText(/ULXD4Q\s*Rack-A.*Online\s*4 channels/);
        await expect(units.filter({ hasText: "10.77.0.22" })).toContainText(/P10T.*Online\s*2 channels/);

        // A power cut: the unit refuses connections and its open ones close.
        expect(await sim.ctl("stop 10.77.0.22")).toMatch(/^ok/);
        expect(await sim.ctl("close 10.77.0.22")).toMatch(/^ok/);
        await expect(page.locator('.card.is-offline[data-addr^="10.77.0.22:"]')).toHaveCount(2, { timeout: 6000 });
        const gone = units.filter({ hasText: "10.77.0.22" });
        await expect(gone).toHaveClass(/\boff\b/);
        await expect(gone).toContainText("Offline");
        await expect(panel.locator(".gear-count")).toHaveText("1 online, 1 offline");
        await page.screenshot({ path: path.join(ARTIFACTS, "gear-laptop-1366x768.png") });

        const phone = await browser.newContext(PHONE);
        const small = await phone.newPage();
        await small.goto(server.url);
        await expect(small.locator(".card")).toHaveCount(6);
        await small.screenshot({ path: path.join(ARTIFACTS, "live-cards-phone-390x844.png") });
        await small.evaluate(() => (window as unknown as { openGear: () => void }).openGear());
        await expect(small.getByRole("dialog", { name: "Gear" }).locator("li.off")).toHaveCount(1);
        await small.screenshot({ path: path.join(ARTIFACTS, "gear-phone-390x844.png") });
        await phone.close();

        // Forget offline devices asks first, then drops the unit and its cards.
        await panel.getByRole("button", { name: "Forget offline devices" }).click();
        await expect(panel.locator("#gearNote")).toContainText("Forget the offline unit?");
        await page.screenshot({ path: path.join(ARTIFACTS, "gear-forget-laptop-1366x768.png") });
        await panel.getByRole("button", { name: "Forget 1 unit" }).click();
        await expect(panel.locator("#gearNote")).toHaveText("Removed 1 offline unit.");
        await expect(units).toHaveCount(1);
        await expect(backends).toHaveText([/Shure\s*1 unit$/]);
        await expect(page.locator('.card[data-addr^="10.77.0.22:"]')).toHaveCount(0);
        await expect(online("10.77.0.20")).toHaveCount(4);
        await context.close();
    } finally {
        if (server) await stopServer(server);
        await sim.stop();
    }
});
