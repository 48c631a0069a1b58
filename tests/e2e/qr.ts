// Reading a QR code PNG as a phone's camera would: with zbarimg (zbar-tools, scripts/setup).
import { spawnSync } from "node:child_process";
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";

export function readQr(png: Buffer): string {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-qr-"));
    try {
        const file = path.join(dir, "qr.png");
        fs.writeFileSync(file, png);
        const run = spawnSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8" });
        if (run.error) throw new Error("zbarimg is missing: scripts/setup installs zbar-tools");
        // The decoded text is the last line; zbar may say things about D-Bus before it.
        return run.stdout.trim().split("\n").pop() ?? "";
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
}
