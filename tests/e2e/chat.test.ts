// The chat between the host and the phones, and phones pointing at a card on the host's screen
// through the host pages' command stream.
import type { Page } from "@playwright/test";
import * as fs from "node:fs";
import * as path from "node:path";
import { ARTIFACTS, card, closePhone, expect, openCards, phonePage, startServer, stopServer, test, type Server } from "./fixtures";

async function sendChat(page: Page, text: string): Promise<void> {
    await page.locator("#chatText").fill(text);
    await page.locator("#chatSend").click();
}

test.describe("chat", () => {
    let server: Server;
    test.beforeEach(async () => {
        server = await startServer();
    });
    test.afterEach(async () => {
        await stopServer(server);
    });

    test("host and phone chat with unread badges, and a flood is refused in words", async ({ page, browser }) => {
        await openCards(page, server);
        await expect(page.locator("#chatBtn")).toBeVisible();
        await expect(page.locator("#chatBadge")).toHaveCount(0);

        const phone = await phonePage(browser, server);
        await phone.locator("#chatBtn").click();
        await expect(phone.locator("#chatList")).toContainText("No messages yet");
        await phone.locator("#chatName").fill("A2 <Sam>!");
        await sendChat(phone, "Battery swap on Lead Vox after this song");
        await expect(phone.locator("#chatList .chat-msg")).toHaveCount(1);
        await expect(phone.locator("#chatList")).toContainText("A2 Sam");
        await expect(phone.locator("#chatText")).toHaveValue("");

        // The host's badge comes from chat.last in /status, and a toast says who wrote.
        await expect(page.locator("#chatBadge")).toHaveText("1", { timeout: 5000 });
        await expect(page.locator(".toast").filter({ hasText: "A2 Sam" })).toBeVisible();
        await page.locator("#chatBtn").click();
        await expect(page.locator("#chatDlg .chat-msg")).toContainText("Battery swap on Lead Vox");
        await expect(page.locator("#chatBadge")).toHaveCount(0);
        await sendChat(page, "OK, thanks");
        await expect(page.locator("#chatDlg .chat-msg").last()).toContainText("OK, thanks");
        await expect(page.locator("#chatDlg .chat-msg")).toHaveCount(2);
        await page.keyboard.press("Escape");

        // The phone, chat closed, gets the badge.
        await expect(phone.locator("#chatDlg .chat-msg")).toHaveCount(2, { timeout: 5000 });
        await phone.keyboard.press("Escape");
        await expect(phone.locator("#chatBadge")).toHaveCount(0);
        await page.locator("#chatBtn").click();
        await sendChat(page, "Line check in 5");
        await expect(phone.locator("#chatBadge")).toHaveText("1", { timeout: 5000 });
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        await page.screenshot({ path: path.join(ARTIFACTS, "chat-host.png") });
        await phone.screenshot({ path: path.join(ARTIFACTS, "chat-phone-badge-390x844.png") });

        // A long text is cut to 500 characters on the way in.
        await page.locator("#chatText").evaluate((el: HTMLTextAreaElement) => el.removeAttribute("maxlength"));
        await sendChat(page, "x".repeat(5000));
        await expect(page.locator("#chatDlg .chat-msg").last()).toContainText("x".repeat(500));
        expect((await page.locator("#chatDlg .chat-msg .chat-text").last().textContent())!.length).toBe(500);

        // Ten messages in ten seconds from one address; the next is refused in words. (Every page
        // here calls from 127.0.0.1.)
        for (let i = 0; i < 10; i++) await page.request.post(`${server.url}/chat/send?text=burst${i}`);
        await sendChat(page, "one too many");
        await expect(page.locator("#chatStatus")).toContainText("too many messages");
        await expect(page.locator("#chatText")).toHaveValue("one too many");

        // Clearing starts again for everyone.
        page.once("dialog", (d) => void d.accept());
        await page.locator("#chatClear").click();
        await expect(page.locator("#chatDlg")).toContainText("No messages yet");
        await phone.locator("#chatBtn").click();
        await expect(phone.locator("#chatDlg")).toContainText("No messages yet", { timeout: 5000 });
        await closePhone(phone);
    });

    test("a phone points at a card and both host pages highlight it; a phone cannot listen", async ({ page, browser }) => {
        await openCards(page, server);
        const second = await browser.newPage();
        await openCards(second, server);
        for (const p of [page, second]) await expect(p.locator("html")).toHaveAttribute("data-commands", "on");

        const phone = await phonePage(browser, server);
        await phone.locator("#chatBtn").click();
        await phone.locator("#pointSel").selectOption("10.10.20.40:2");
        await phone.locator("#pointBtn").click();
        await expect(phone.locator(".toast")).toContainText("Shown on the Quorvel computer");
        for (const p of [page, second]) {
            await expect(card(p, "10.10.20.40:2")).toHaveClass(/located/);
            await expect(card(p, "10.10.20.40:2")).toHaveClass(/pointed/);
            await expect(p.locator(".toast").filter({ hasText: "A phone points at" })).toBeVisible();
        }
        await expect(card(page, "10.10.21.10:1")).not.toHaveClass(/located/);
        await closePhone(phone);
        await second.close();

        // From the network (the host's own test address, not loopback) the stream is refused.
        test.skip(process.env.QV_ISOLATED !== "1", "needs the test addresses of the isolated network namespace (tests/e2e/run)");
        const res = await page.request.get(`http://10.77.0.1:${server.port}/events`);
        expect(res.status()).toBe(403);
        expect(await res.text()).toBe("");
    });
});
