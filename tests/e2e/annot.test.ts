// Card notes and photos: edited on one screen, seen on another at the next poll.
import * as fs from "node:fs";
import * as path from "node:path";
import { ARTIFACTS, card, expect, openCards, startServer, stopServer, test } from "./fixtures";

const MAYA = "10.10.21.10:1";
const KOFI_IEM = "10.10.20.40:1";
const PHOTO = path.resolve(__dirname, "../show/fixtures/baseline.jpg"); // 640 x 480

test("a photo framed on one screen shows framed on another, with the name, tape, group and IEM link", async ({ browser }) => {
    const server = await startServer(); // its own data folder: these notes stay out of the other tests
    try {
        const host = await browser.newContext({ viewport: { width: 1400, height: 900 } });
        const other = await browser.newContext({ viewport: { width: 1400, height: 900 } });
        const a = await host.newPage();
        const b = await other.newPage();
        await openCards(a, server);
        await openCards(b, server);

        await card(a, MAYA).locator(".c-btn.notes").click();
        const dlg = a.locator("#notesDlg");
        await expect(dlg).toBeVisible();
        // It opens with the name the card shows.
        await expect(dlg.locator("#noteName")).toHaveValue((await card(a, MAYA).locator(".c-name").textContent())!.trim());
        await dlg.locator("#noteName").fill("  Maya Lead  ");
        await dlg.locator("#noteName").press("Enter");
        await expect(dlg.locator(".form-status").first()).toHaveText("Saved.");
        await dlg.getByRole("button", { name: "Red", exact: true }).click();
        await dlg.locator("#noteGroup").fill("Band");
        await dlg.locator("#noteGroup").press("Enter");
        await expect(dlg).toContainText("In group \u201cBand\u201d.");
        for (const bad of ["0", "1000", "x"]) {
            await dlg.locator("#noteConsole").fill(bad);
            await dlg.locator("#noteConsole").press("Enter");
            // Shown as a refusal: the error colour and the field marked invalid.
            await expect(dlg.locator(".form-status.error")).toHaveText("A console channel is a whole number from 1 to 999.");
            await expect(dlg.locator("#noteConsole")).toHaveAttribute("aria-invalid", "true");
        }
        await dlg.locator("#noteConsole").fill("12");
        await dlg.locator("#noteConsole").press("Enter");
        await expect(dlg).toContainText("Console channel 12.");

        // The photo: pick the file, drag the face box to the right and down, save.
        await dlg.locator("#photoFile").setInputFiles(PHOTO);
        const box = dlg.locator(".face-box");
        await expect(box).toBeVisible();
        await box.scrollIntoViewIfNeeded();
        const r = (await box.boundingBox())!;
        await a.mouse.move(r.x + r.width / 2, r.y + r.height / 2);
        await a.mouse.down();
        await a.mouse.move(r.x + r.width / 2 + 40, r.y + r.height / 2 + 20, { steps: 5 });
        await a.mouse.up();
        await dlg.locator("#photoSave").click();
        await expect(dlg).toContainText("Photo saved.");
        // Another dialog (the desktop menu's Gear) takes the editor's place, not a place over it.
        await a.evaluate(() => (window as unknown as { openGear: () => void }).openGear());
        await expect(a.locator("#gearDlg")).toBeVisible();
        await expect(dlg).toBeHidden();
        await a.keyboard.press("Escape");

        // The server read the box from the JPEG's comment: the page re-encoded the 640 x 480
        // picture and moved the box right of centre.
        const status = await (await a.request.get(`${server.url}/status`)).json();
        const frame = status.frames["10_10_21_10_1"] as number[];
        expect(frame.slice(0, 2)).toEqual([640, 480]);
        expect(frame).toHaveLength(6);
        expect(frame[2]! + frame[4]! / 2).toBeGreaterThan(0.52);

        // The other screen: name, tape, group tag, console channel and the framed face.
        const mb = card(b, MAYA);
        await expect(mb.locator(".c-name")).toHaveText("Maya Lead");
        await expect(mb.locator(".grp-tag")).toHaveText("Band");
        await expect(mb.locator(".con-tag")).toContainText("12");
        await expect(mb.locator(".tape")).toHaveCSS("background-color", "rgb(229, 43, 43)");
        const img = mb.locator(".photo img.framed");
        await expect(img).toHaveAttribute("src", `/photo?key=${encodeURIComponent(MAYA)}&v=${status.photos["10_10_21_10_1"]}`);
        await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth)).toBe(640);
        const left = await img.evaluate((el: HTMLImageElement) => parseFloat(el.style.left));
        expect(left).toBeLessThan(0); // zoomed on the face, not the whole picture

        // The IEM pack follows Maya: the other screen shows her name and face on it.
        await card(a, KOFI_IEM).locator(".c-btn.notes").click();
        await a.locator("#noteFollows").selectOption(MAYA);
        await expect(card(b, KOFI_IEM).locator(".c-name")).toHaveText("Maya Lead");
        await expect(card(b, KOFI_IEM).locator(".photo img.framed")).toHaveAttribute("src", /v=/);
        await a.keyboard.press("Escape");

        // The group filter of the other screen shows Maya's card alone.
        await b.locator("#groupSel").selectOption("Band");
        await expect(b.locator(".card")).toHaveCount(1);
        await expect(card(b, MAYA)).toBeVisible();
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        await b.screenshot({ path: path.join(ARTIFACTS, "notes-other-screen.png") });
        await b.locator("#groupSel").selectOption("");
        await host.close();
        await other.close();
    } finally {
        await stopServer(server);
    }
});
