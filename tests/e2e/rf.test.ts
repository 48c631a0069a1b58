// The air on the page: the venue and its TV channels, and the spectrum the RF monitor sweeps
// (the demo rig's simulated analyser), each reached from the menu.
import * as fs from "node:fs";
import * as path from "node:path";
import { ARTIFACTS, card, expect, fromMenu, openCards, startServer, stopServer, test, type Server } from "./fixtures";

// A server of its own: the venue set here marks demo cards for the rest of its life.
let server: Server;
test.beforeAll(async () => {
    server = await startServer();
});
test.afterAll(async () => {
    await stopServer(server);
});

test("the venue: a ZIP finds the TV channels on the air, cards inside one say so, bad input is refused", async ({ page }) => {
    await openCards(page, server);
    await expect.poll(async () => (await (await page.request.get(`${server.url}/tv/status`)).json()).available, { timeout: 20_000 }).toBe(true);
    await fromMenu(page, "Venue and TV channels\u2026");
    const dlg = page.getByRole("dialog", { name: "Venue and TV channels" });
    await expect(dlg.locator("#tvOccupied")).toHaveText("Set the venue to see them.");

    await dlg.locator("#locZip").fill("ABCDE");
    await dlg.getByRole("button", { name: "Set", exact: true }).click();
    await expect(dlg.locator("#locNote")).toHaveText("Not saved: A ZIP code is one to five digits.");

    // 02134 (Boston): channel 20, 506 to 512 MHz, is on the air; the demo receiver at
    // 10.10.21.10 is tuned to 507.150 MHz.
    await dlg.locator("#locZip").fill("02134");
    await dlg.getByRole("button", { name: "Set", exact: true }).click();
    await expect(dlg.locator("#locNote")).toHaveText("Venue set from its ZIP code.");
    await expect(dlg.locator("#tvOccupied")).toContainText(/Channels .*\b20\b.* within 50 mi\./);
    await expect(dlg.locator("#locLat")).toHaveValue(/^42\.3/);
    await dlg.getByText("The stations behind them").click();
    await expect(dlg.locator("#tvStations li").filter({ hasText: /^Ch 20 · \S+ · \d+\.\d mi$/ }).first()).toBeVisible();

    await dlg.locator("#tvDist").fill("0");
    await dlg.getByRole("button", { name: "Save", exact: true }).click();
    await expect(dlg.locator("#locNote")).toHaveText("Not saved: The distance must be a number above 0.");
    await dlg.locator("#tvUnit").selectOption("km");
    await expect(dlg.locator("#tvOccupied")).toContainText("within 80.5 km.");

    // The data holds no low-power stations: switching them on says so instead of implying a check.
    await expect(dlg.locator("#tvLowPowerNote")).toHaveCount(0);
    await dlg.locator("#tvLowPower").click();
    await expect(dlg.locator("#tvLowPowerNote")).toContainText("not in the TV data");
    await expect(dlg.locator("#tvOccupied")).toContainText("within 80.5 km.");

    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, "venue-dialog.png") });
    await dlg.getByRole("button", { name: "Close" }).click();
    await expect(card(page, "10.10.21.10:1").locator(".tv-tag")).toHaveText("TV 20");
    // Without a venue no channel counts as on the air.
    await fromMenu(page, "Venue and TV channels\u2026");
    await dlg.getByRole("button", { name: "Clear", exact: true }).click();
    await expect(dlg.locator("#locNote")).toHaveText("Venue cleared.");
    await dlg.getByRole("button", { name: "Close" }).click();
    await expect(card(page, "10.10.21.10:1").locator(".tv-tag")).toHaveCount(0);
});

test("the spectrum: the simulated analyser's sweep, the carriers, and what occupies a frequency", async ({ page }) => {
    await openCards(page, server);
    await page.request.post(`${server.url}/location?zip=02134`);
    await fromMenu(page, "Spectrum\u2026");
    const dlg = page.getByRole("dialog", { name: "Spectrum" });
    await expect(dlg.locator("#rfState")).toHaveText("simulated (no analyzer plugged in)", { timeout: 20_000 });
    const plot = dlg.locator(".sp-plot .u-over");
    await expect(plot).toBeVisible();
    // Point at 509 MHz: inside TV channel 20, near the demo carriers.
    const box = (await plot.boundingBox())!;
    const at = (mhz: number) => box.x + ((mhz - 470) / (608 - 470)) * box.width;
    await expect(async () => {
        await page.mouse.move(at(509.1), box.y + box.height / 2);
        await expect(dlg.locator(".sp-readout")).toContainText(/^509\.\d{3} MHz · −\d+\.\d dBm · .*TV channel 20/, { timeout: 1000 });
    }).toPass({ timeout: 20_000 });
    await page.mouse.move(at(600), box.y + box.height / 2);
    await expect(dlg.locator(".sp-readout")).toContainText(/^(599|600)\.\d{3} MHz · −\d+\.\d dBm · /);
    await page.screenshot({ path: path.join(ARTIFACTS, "spectrum-dialog.png") });
});

test("suggest on a card: refused without a venue, then six clear frequencies, one added to the backups and watched", async ({ page }) => {
    await openCards(page, server);
    await page.request.post(`${server.url}/location?clear=1`);
    await page.request.post(`${server.url}/backups?clear=1`);
    const c = card(page, "10.10.21.10:1");
    await c.hover();
    await c.getByRole("button", { name: /^Suggest a frequency for / }).click();
    const dlg = page.getByRole("dialog", { name: "Suggest a frequency" });
    await expect(dlg.locator("#sgRefusal")).toContainText("Set the venue first");
    await dlg.getByRole("button", { name: "Venue and TV channels\u2026" }).click();
    const venue = page.getByRole("dialog", { name: "Venue and TV channels" });
    await venue.locator("#locZip").fill("02134");
    await venue.getByRole("button", { name: "Set", exact: true }).click();
    await expect(venue.locator("#locNote")).toHaveText("Venue set from its ZIP code.");
    await venue.getByRole("button", { name: "Close" }).click();

    await c.hover();
    await c.getByRole("button", { name: /^Suggest a frequency for / }).click();
    const list = dlg.getByRole("list", { name: "Suggested frequencies" });
    await expect(list.getByRole("listitem")).toHaveCount(6);
    await expect(list.getByRole("listitem").first()).toContainText(/^\d{3}\.\d{3} MHz(air −\d+\.\d dBm|air not measured) · \d+\.\d{3} MHz from now · best/);
    await expect(dlg).toContainText("Based on this system's Standard profile (US).");
    const first = (await list.getByRole("listitem").first().locator("b").textContent())!.replace(" MHz", "");
    await list.getByRole("listitem").first().getByRole("button", { name: "Add to backups" }).click();
    await expect(dlg.locator("#sgNote")).toHaveText(`${first} MHz is a backup now: Quorvel watches it.`);
    await dlg.getByRole("button", { name: "Close" }).click();

    await fromMenu(page, "Backup frequencies\u2026");
    const bk = page.getByRole("dialog", { name: "Backup frequencies" });
    await expect(bk.getByRole("list", { name: "Backup frequencies" }).getByRole("listitem")).toHaveText([new RegExp(`^${first.replace(".", "\\.")} MHz`)]);
    // A pasted list: frequencies with a decimal point only; 518.4 lies in TV channel 22, on the air.
    await bk.locator("#bkText").fill(`${first}\nCh 7 518.400 MHz group 2\n612.000`);
    await bk.getByRole("button", { name: "Save", exact: true }).click();
    await expect(bk.locator("#bkNote")).toHaveText("2 backup frequencies kept.");
    await expect(bk.locator("#bkText")).toHaveValue(`${first}\n518.400`);
    const rows = bk.getByRole("list", { name: "Backup frequencies" }).getByRole("listitem");
    await expect(rows).toHaveCount(2);
    await expect(rows.nth(1)).toContainText("518.400 MHzUnsafe: inside TV channel 22");
    await page.screenshot({ path: path.join(ARTIFACTS, "backups-dialog.png") });
    await bk.getByRole("button", { name: "Clear all" }).click();
    await expect(bk.locator("#bkNote")).toHaveText("No backup frequencies.");
    await expect(rows).toHaveCount(0);
});
