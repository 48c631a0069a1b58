// Help > Report a problem: the scrubbed diagnostics on screen, nothing sent before Send, the
// report reaching a stand-in report service, and its answer in plain words.
import * as fs from "node:fs";
import * as http from "node:http";
import * as path from "node:path";
import type { AddressInfo } from "node:net";
import { ARTIFACTS, expect, fromMenu, openCards, startServer, stopServer, test, type Server } from "./fixtures";

// A report service on 127.0.0.1 that answers with `status` and keeps the bodies it received.
async function reportService(): Promise<{ url: string; bodies: string[]; status: { code: number }; close: () => Promise<void> }> {
    const bodies: string[] = [];
    const status = { code: 200 };
    const srv = http.createServer((req, res) => {
        let body = "";
        req.on("data", (b: Buffer) => (body += b.toString()));
        req.on("end", () => {
            bodies.push(body);
            res.writeHead(status.code, { "content-type": "application/json" }).end("{}");
        });
    });
    await new Promise<void>((r) => srv.listen(0, "127.0.0.1", r));
    const { port } = srv.address() as AddressInfo;
    return { url: `http://127.0.0.1:${port}/api/report`, bodies, status, close: () => new Promise((r) => srv.close(() => r())) };
}

test("the operator reads the diagnostics, sends a report and reads the answer", async ({ page }) => {
    const service = await reportService();
    let server: Server | null = null;
    try {
        server = await startServer(undefined, ["--demo"], { QUORVEL_REPORT_URL: service.url });
        await openCards(page, server);
        await fromMenu(page, /Report a problem/);
        const dlg = page.locator("#probdlg");
        await expect(dlg).toBeVisible();
        await expect(dlg.locator("#probDiagText")).toContainText("Quorvel ");
        await expect(dlg.locator("#probDiagText")).toContainText("gear: 4 receivers");
        await expect(dlg.locator("#probTo")).toHaveText(service.url);
        expect(service.bodies).toHaveLength(0);

        // Nothing typed: said so, nothing sent.
        await dlg.locator("#probSend").click();
        await expect(dlg.locator("#probStatus")).toContainText("describe what happened");
        expect(service.bodies).toHaveLength(0);

        await dlg.getByLabel("An idea").check();
        await dlg.locator("#probText").fill("Show the battery time in hours on the card");
        await dlg.locator("#probContact").fill("  a2@example.com ");
        await dlg.locator("#probSend").click();
        await expect(dlg.locator("#probStatus")).toContainText("Sent. Thank you");
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        await page.screenshot({ path: path.join(ARTIFACTS, "report-sent.png") });
        expect(service.bodies).toHaveLength(1);
        const sent = JSON.parse(service.bodies[0]!);
        expect(sent.kind).toBe("idea");
        expect(sent.text).toBe("Show the battery time in hours on the card");
        expect(sent.contact).toBe("a2@example.com");
        expect(sent.diag).toContain("gear: 4 receivers");

        // A busy service is said in words; diagnostics left out when unticked.
        service.status.code = 429;
        await dlg.locator("#probText").fill("Again");
        await dlg.locator("#probDiag").uncheck();
        await dlg.locator("#probSend").click();
        await expect(dlg.locator("#probStatus")).toContainText("busy");
        expect(JSON.parse(service.bodies[1]!).diag).toBeUndefined();
    } finally {
        if (server) await stopServer(server);
        await service.close();
    }
});

test("a report address that is not https is refused and nothing leaves", async ({ page }) => {
    const service = await reportService();
    const port = new URL(service.url).port;
    let server: Server | null = null;
    try {
        server = await startServer(undefined, ["--demo"], { QUORVEL_REPORT_URL: `http://localhost:${port}/api/report` });
        await openCards(page, server);
        await page.evaluate(() => (window as unknown as { openReport: () => void }).openReport());
        const dlg = page.locator("#probdlg");
        await dlg.locator("#probText").fill("Crash when opening a show");
        await dlg.locator("#probSend").click();
        await expect(dlg.locator("#probStatus")).toContainText("not allowed");
        expect(service.bodies).toHaveLength(0);
    } finally {
        if (server) await stopServer(server);
        await service.close();
    }
});
