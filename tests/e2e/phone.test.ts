// The page as a phone on the show network sees it: the same page with the pairing key in `k`,
// one column, large touch targets, no controls that only the Quorvel computer may use.
import * as fs from "node:fs";
import * as path from "node:path";
import type { Page } from "@playwright/test";
import { ARTIFACTS, DEMO_CARDS, PHONE, closePhone, expect, phonePage, test } from "./fixtures";
import { readQr } from "./qr";

// Records the page's own calls (path and query); the browser's fetches of the icon and the
// manifest are not the page's.
function recordCalls(page: Page): string[] {
    const calls: string[] = [];
    page.on("request", (req) => {
        const u = new URL(req.url());
        if (!["/", "/favicon.svg", "/manifest.webmanifest", "/icon.png"].includes(u.pathname)) calls.push(u.pathname + u.search);
    });
    return calls;
}

test("a phone on the network is refused in words until it is paired", async ({ browser, server }) => {
    // The host's own test address inside the isolated namespace: Chromium then connects from
    // 10.77.0.1, which is not loopback, so the server treats it as a phone on the network.
    test.skip(process.env.QV_ISOLATED !== "1", "needs the test addresses of the isolated network namespace (tests/e2e/run)");
    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    const calls = recordCalls(page);
    await page.goto(`http://10.77.0.1:${server.port}/?k=not-the-key`);
    await expect(page.locator("#banner")).toContainText(/not allowed/i, { timeout: 5000 });
    await expect(page.locator("#conn")).toHaveText("Not allowed");
    await expect(page.locator(".card")).toHaveCount(0);
    // Nothing in the page pretends to know the show.
    await expect(page.locator("#alerts")).toHaveCount(0);
    await expect(page.locator("#count")).toHaveCount(0);
    expect(calls.length).toBeGreaterThan(0);
    for (const c of calls) expect(new URLSearchParams(c.split("?")[1] ?? "").get("k"), c).toBe("not-the-key");
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, "phone-refused-390x844.png") });
    await context.close();
});

test("a paired phone on the network opens the QR link and sees the cards", async ({ browser, page, server }) => {
    test.skip(process.env.QV_ISOLATED !== "1", "needs the test addresses of the isolated network namespace (tests/e2e/run)");
    // The host's screen shows the code; the phone's camera reads the link from it.
    const png = await (await page.request.get(`${server.url}/qr?ip=10.77.0.1`)).body();
    const link = readQr(png);
    expect(link).toMatch(new RegExp(`^http://10\\.77\\.0\\.1:${server.port}/\\?k=[A-Za-z0-9_-]{24}$`));
    const key = new URL(link).searchParams.get("k");

    const context = await browser.newContext(PHONE);
    const phone = await context.newPage();
    const calls = recordCalls(phone);
    await phone.goto(link);
    await expect(phone.locator(".card")).toHaveCount(DEMO_CARDS.length);
    await expect(phone.locator("#conn")).not.toHaveText("Not allowed");
    // A phone, not the host: no host controls, and the key goes along on every call.
    await expect(phone.getByRole("switch", { name: "Demo" })).toHaveCount(0);
    await phone.getByRole("button", { name: "Menu" }).click();
    await expect(phone.getByRole("menuitem", { name: /Pair a phone/ })).toHaveCount(0);
    await phone.keyboard.press("Escape");
    for (const c of calls) expect(new URLSearchParams(c.split("?")[1] ?? "").get("k"), c).toBe(key);
    // The phone never gets the key back: not from /net, nor in the QR code it may fetch.
    const net = await (await phone.request.get(`http://10.77.0.1:${server.port}/net?k=${key}`)).json();
    expect(net.token).toBe("");
    const shared = await (await phone.request.get(`http://10.77.0.1:${server.port}/qr?k=${key}`)).body();
    expect(readQr(shared)).not.toContain(key!);
    await phone.screenshot({ path: path.join(ARTIFACTS, "phone-paired-390x844.png") });
    await context.close();
});

test("a phone gets one column, large touch targets and no host controls", async ({ browser, server }) => {
    const page = await phonePage(browser, server);
    const lefts = await page.locator(".card").evaluateAll((els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().left))).size);
    expect(lefts).toBe(1);
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(390);
    for (const name of ["Settings", "Thresholds"]) await expect(page.getByRole("button", { name })).toHaveCount(0);
    await expect(page.getByRole("switch", { name: "Demo" })).toHaveCount(0);
    await page.getByRole("button", { name: "Menu" }).click();
    await expect(page.getByRole("menuitem", { name: /Settings/ })).toHaveCount(0);
    await expect(page.getByRole("menuitem", { name: /Hidden cards/ })).toBeVisible();
    await page.keyboard.press("Escape");

    // Every control a finger uses is at least 44 px tall.
    const small = await page.evaluate(() =>
        Array.from(document.querySelectorAll<HTMLElement>("header button, .viewbar button, .viewbar select, .card button"))
            .filter((e) => e.getClientRects().length)
            .map((e) => [e.getAttribute("aria-label") || e.textContent, e.getBoundingClientRect().height] as const)
            .filter(([, h]) => h < 44),
    );
    expect(small).toEqual([]);
    // A tap on the D key does nothing on a phone but say so.
    await page.keyboard.press("d");
    await expect(page.locator(".toast.error")).toContainText("only on the Quorvel computer");
    expect(await page.locator(".card").count()).toBe(DEMO_CARDS.length);
    await page.screenshot({ path: path.join(ARTIFACTS, "phone-guest-390x844.png"), fullPage: true });
    await closePhone(page);
});
