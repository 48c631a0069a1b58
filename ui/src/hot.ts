// The card texts that change on almost every poll at a large show (battery run time, antenna
// diversity, signal quality), written straight into the card's elements so that a poll does not
// make hundreds of cards render again for them. Preact draws the elements empty; this fills them.
import type { CardModel } from "./model";
import { DASH, setAttr } from "./util";

interface Hot {
    batt: HTMLElement | null;
    ant: HTMLElement | null;
    q: HTMLElement | null;
    qNum: HTMLElement | null;
    pips: HTMLElement | null;
    battText: string | null;
    antenna: string | null;
    quality: string | null;
}

const hots = new Map<string, Hot>();

// Takes the elements of a card just drawn by Preact (the card element, or null when it is gone).
export function bindHot(addr: string, card: Element | null, m: CardModel): void {
    if (!card) {
        hots.delete(addr);
        return;
    }
    const q = card.querySelector<HTMLElement>(".q-tag");
    hots.set(addr, {
        batt: card.querySelector<HTMLElement>(".batt-time"),
        ant: card.querySelector<HTMLElement>(".ant-tag"),
        q,
        qNum: q ? q.querySelector("b") : null,
        pips: q ? q.querySelector<HTMLElement>(".pips") : null,
        battText: null,
        antenna: null,
        quality: null,
    });
    writeHot(m);
}

export function writeHot(m: CardModel): void {
    const h = hots.get(m.addr);
    if (!h) return;
    if (h.batt && h.battText !== m.battText) {
        h.battText = m.battText;
        h.batt.textContent = m.battText;
        h.batt.classList.toggle("na", m.battText === DASH);
    }
    const ant = m.antenna ?? "";
    if (h.ant && h.antenna !== ant) {
        h.antenna = ant;
        const xx = ant === "XX";
        h.ant.className = `tag ant-tag${xx ? " ant-xx" : ""}${ant[0] === "A" ? " a-on" : ""}${ant[1] === "B" ? " b-on" : ""}`;
        h.ant.title = xx ? "No antenna receives" : `Antenna ${ant}`;
        setAttr(h.ant, "aria-label", xx ? "Warning: no antenna receives" : `Antennas ${ant}`);
    }
    const q = m.quality;
    const qKey = q ? `${q.percent}${q.n}` : "";
    if (h.q && h.quality !== qKey && q) {
        h.quality = qKey;
        if (q.percent) {
            if (h.qNum) h.qNum.textContent = `${q.n}%`;
            setAttr(h.q, "aria-label", `Link quality ${q.n} percent`);
        } else {
            if (h.pips) h.pips.className = `pips q${q.n}`;
            h.q.title = `Signal quality ${q.n} of 5`;
            setAttr(h.q, "aria-label", `Quality ${q.n} of 5`);
        }
    }
}
