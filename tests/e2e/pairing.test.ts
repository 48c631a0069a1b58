// Pairing on the Quorvel computer's page: the QR code and link for phones, an app's request with
// its code approved or denied, the paired apps revoked, and the choice of networks.
import * as fs from "node:fs";
import * as path from "node:path";
import type { APIRequestContext } from "@playwright/test";
import { ARTIFACTS, BIN, expect, fromMenu, isolated, openCards, startServer, stopServer, test } from "./fixtures";
import { readQr } from "./qr";

const NONCE = "a-nonce-of-the-app-0123456789";

async function ask(request: APIRequestContext, url: string, query: string): Promise<{ status: number; body: Record<string, unknown> }> {
    const res = await request.post(`${url}/pair/request?${query}`);
    return { status: res.status(), body: await res.json() };
}

test("Pair a phone shows the QR code of the link with the key", async ({ page, server }) => {
    await openCards(page, server);
    await fromMenu(page, /Pair a phone/);
    const dialog = page.getByRole("dialog", { name: "Pair a phone" });
    await expect(dialog).toBeVisible();
    const net = await (await page.request.get(`${server.url}/net`)).json();
    const link = dialog.locator("#pairLink");
    await expect(link).toHaveText(`http://${net.qr_ip}:${server.port}/?k=${net.token}`);
    const img = dialog.locator("#pairQr");
    await expect.poll(() => img.evaluate((e: HTMLImageElement) => e.complete && e.naturalWidth)).toBeGreaterThan(100);
    const src = await img.getAttribute("src");
    const png = await (await page.request.get(`${server.url}${src}`)).body();
    expect(readQr(png)).toBe(await link.textContent());
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, "pair-a-phone.png") });
    await page.keyboard.press("Escape");
    await expect(dialog).toBeHidden();
});

test("an app asks, the operator approves the code shown, the app collects its key once, and Paired apps removes it", async ({ page, server }) => {
    await openCards(page, server);
    const asked = await ask(page.request, server.url, `name=${encodeURIComponent("<b>Deck</b>")}&code=4827&nonce=${NONCE}&scopes=labels,IDENTIFY,bogus`);
    expect(asked.status).toBe(200);
    const panel = page.locator("#pairRequest");
    await expect(panel).toBeVisible();
    await expect(panel.locator(".pair-code")).toHaveText("4827");
    await expect(panel.locator(".pair-app")).toHaveText("bDeckb");
    await expect(panel.locator(".pair-scopes")).toContainText("make a unit identify itself, rename cards");
    // The cards stay usable while the request waits.
    await expect(page.locator(".card").first()).toBeVisible();
    await page.screenshot({ path: path.join(ARTIFACTS, "pair-request.png") });
    await panel.getByRole("button", { name: "Approve" }).click();
    await expect(page.locator(".toast").last()).toContainText("App approved");
    await expect(panel).toBeHidden();

    const poll = `${server.url}/pair/poll?id=${asked.body.id}&nonce=${NONCE}`;
    const got = await (await page.request.get(poll)).json();
    expect(got.state).toBe("approved");
    expect(got.scopes).toEqual(["identify", "labels"]);
    expect(await (await page.request.get(poll)).json()).toEqual({ state: "unknown" });

    await fromMenu(page, /Paired apps/);
    const dialog = page.getByRole("dialog", { name: "Paired apps" });
    await expect(dialog.locator("li")).toHaveCount(1);
    await expect(dialog.locator("li")).toContainText("bDeckb");
    await expect(dialog.locator("li")).toContainText("May make a unit identify itself, rename cards");
    await dialog.getByRole("button", { name: "Remove bDeckb" }).click();
    await expect(dialog.locator("#appsEmpty")).toBeVisible();
    expect((await (await page.request.get(`${server.url}/status`)).json()).paired_apps).toEqual([]);
});

test("a denied app hears it once and may not ask again for a while", async ({ page, server }) => {
    await openCards(page, server);
    const asked = await ask(page.request, server.url, `name=Pad&code=1234&nonce=${NONCE}`);
    expect(asked.status).toBe(200);
    const panel = page.locator("#pairRequest");
    await expect(panel.locator(".pair-scopes")).toHaveText("It may read the show, and change nothing.");
    await panel.getByRole("button", { name: "Deny" }).click();
    await expect(panel).toBeHidden();
    const poll = `${server.url}/pair/poll?id=${asked.body.id}&nonce=${NONCE}`;
    expect((await (await page.request.get(poll)).json()).state).toBe("denied");
    expect((await (await page.request.get(poll)).json()).state).toBe("unknown");
    const again = await ask(page.request, server.url, `name=Pad&code=1234&nonce=${NONCE}`);
    expect(again.status).toBe(429);
    expect(again.body.error).toBe("denied recently - try again in a few minutes");
});

test("Networks lists the adapters and stores the gear network", async ({ page, server }) => {
    await openCards(page, server);
    const before = await (await page.request.get(`${server.url}/net`)).json();
    test.skip(before.adapters.length < 2, "needs two networks (the isolated test network has them)");
    await fromMenu(page, /Networks/);
    const dialog = page.getByRole("dialog", { name: "Networks" });
    const second = before.adapters[1];
    await dialog.getByRole("radio", { name: new RegExp(second.ip.replace(/\./g, "\\.")) }).check();
    await dialog.getByRole("button", { name: "Use this" }).click();
    await expect(dialog).toBeHidden();
    const after = await (await page.request.get(`${server.url}/net`)).json();
    expect(after.device_ip).toBe(second.ip);
    expect(after.phone_ip).toBe("");
    expect(after.qr_ip).toBe(second.ip);
    expect(after.needs_choice).toBe(false);
});

test("live mode with two networks and no choice asks at launch, once", async ({ page }) => {
    test.skip(!isolated(), "live mode runs only inside the isolated network namespace (tests/e2e/run)");
    const server = await startServer(BIN, []);
    try {
        await page.goto(`${server.url}/`);
        const ask = page.locator("#netAsk");
        await expect(ask).toBeVisible();
        await expect(ask.getByRole("radio")).toHaveCount(2);
        await expect(ask).toContainText("10.77.0.1");
        // A panel, not a modal: the rest of the page still answers.
        await page.getByRole("button", { name: "Menu" }).click();
        await page.keyboard.press("Escape");
        await ask.getByRole("radio", { name: /10\.77\.0\.1/ }).check();
        await ask.getByRole("button", { name: "Use this" }).click();
        await expect(ask).toBeHidden();
        expect((await (await page.request.get(`${server.url}/net`)).json()).device_ip).toBe("10.77.0.1");
        await page.reload();
        await expect(page.locator("#modePill")).toHaveText("Live");
        await expect(ask).toHaveCount(0);
    } finally {
        await stopServer(server);
    }
});
