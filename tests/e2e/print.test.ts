// The printable channel sheet (Control-P and the menu; the desktop menu calls printSheet()).
import type { Page } from "@playwright/test";
import { DEMO_CARDS, expect, openCards, test } from "./fixtures";

test("Control-P prints a channel sheet with every card in frequency order", async ({ page, server }) => {
    await openCards(page, server);
    // The server is shared with the other tests: the name goes again at the end.
    await page.request.post(`${server.url}/label?key=10.10.22.30:1&name=${encodeURIComponent("Lead <vox>")}`);
    try {
        await sheetShowsEveryCard(page);
    } finally {
        await page.request.post(`${server.url}/label?key=10.10.22.30:1&name=`);
    }
});

async function sheetShowsEveryCard(page: Page): Promise<void> {
    await expect(page.locator('.card[data-addr="10.10.22.30:1"]')).toContainText("Lead <vox>");

    await page.keyboard.press("Control+p");
    const sheet = page.frameLocator("iframe[aria-hidden=true]");
    const rows = sheet.locator("tbody tr");
    await expect(rows).toHaveCount(DEMO_CARDS.length);
    const freqs = await rows.locator("td:nth-child(3)").allTextContents();
    expect(freqs).toEqual(DEMO_CARDS.map(([, mhz]) => `${mhz} MHz`));
    // Names are text, never markup.
    await expect(rows.filter({ hasText: "513.150" }).locator("td:nth-child(2)")).toHaveText("Lead <vox>");
    await expect(sheet.locator("h1")).toHaveText(/^Quorvel/);

    // The page's own menu has it too.
    await page.getByRole("button", { name: "Menu" }).first().click();
    await expect(page.getByRole("menuitem", { name: /Print channel sheet/ })).toBeVisible();
}
