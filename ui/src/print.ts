// The channel sheet: one printable page listing every card (name, frequency, unit, group,
// console channel), for the rack, the monitor world and the stage manager's clipboard.
import { app } from "./state";
import type { CardModel } from "./model";
import { escHtml, tapeOk } from "./util";

const KIND_WORD: Record<string, string> = { mic: "Mic", iem: "In-ear", charger: "Charger" };

function row(m: CardModel): string {
    const cells = [
        m.label,
        m.freqKnown ? `${m.mhz} MHz` : "\u2014",
        KIND_WORD[m.kind] ?? m.kind,
        m.model,
        `${m.ip} \u00b7 ch ${m.ch}`,
        m.group || "",
        m.console !== null ? String(m.console) : "",
    ];
    const tape = tapeOk(m.tape) ? m.tape : "transparent";
    return (
        `<tr><td><span class="tape" style="background:${tape}"></span></td>` +
        cells.map((c) => `<td>${escHtml(c)}</td>`).join("") +
        "</tr>"
    );
}

// Returns the sheet as a whole HTML document.
export function sheetHtml(cards: CardModel[], title: string, when: Date): string {
    const sorted = [...cards].sort((a, b) => {
        const fa = a.freqKnown ? parseFloat(a.mhz) : Infinity;
        const fb = b.freqKnown ? parseFloat(b.mhz) : Infinity;
        return fa - fb || a.addr.localeCompare(b.addr);
    });
    const stamp = when.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
    return `<!doctype html><html><head><meta charset="utf-8"><title>${escHtml(title)}</title><style>
body { font: 11pt system-ui, sans-serif; color: #000; margin: 12mm; }
h1 { font-size: 16pt; margin: 0 0 2mm; }
p { margin: 0 0 5mm; color: #444; }
table { border-collapse: collapse; width: 100%; }
th, td { border-bottom: 1px solid #bbb; padding: 2mm 2mm; text-align: left; vertical-align: middle; }
th { font-size: 9pt; text-transform: uppercase; letter-spacing: .05em; border-bottom: 2px solid #000; }
td:nth-child(3) { font-variant-numeric: tabular-nums; white-space: nowrap; }
.tape { display: inline-block; width: 5mm; height: 5mm; border: 1px solid #888; border-radius: 1mm; }
</style></head><body><h1>${escHtml(title)}</h1><p>Channel sheet \u00b7 ${escHtml(stamp)} \u00b7 ${sorted.length} channels</p>
<table><thead><tr><th></th><th>Name</th><th>Frequency</th><th>Kind</th><th>Unit</th><th>Address</th><th>Group</th><th>Console</th></tr></thead>
<tbody>${sorted.map(row).join("")}</tbody></table></body></html>`;
}

// Prints the channel sheet through the browser's (or the window's) print dialog.
export function printSheet(): void {
    const title = app.hostLabel ? `Quorvel \u00b7 ${app.hostLabel}` : "Quorvel";
    document.getElementById("printSheet")?.remove();
    const frame = document.createElement("iframe");
    frame.id = "printSheet";
    frame.setAttribute("aria-hidden", "true");
    frame.style.cssText = "position:fixed;right:0;bottom:0;width:0;height:0;border:0";
    document.body.appendChild(frame);
    const doc = frame.contentDocument;
    const win = frame.contentWindow;
    if (!doc || !win) {
        frame.remove();
        return;
    }
    doc.open();
    doc.write(sheetHtml(app.cards, title, new Date()));
    doc.close();
    // The sheet goes once printing is done (or a minute later where no such event comes).
    const done = () => frame.remove();
    win.addEventListener("afterprint", done);
    setTimeout(done, 60_000);
    win.focus();
    win.print();
}
