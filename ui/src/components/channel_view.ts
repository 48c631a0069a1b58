// What a channel's card and its strip share: the level bars handed to the meter layer, the
// fast-changing texts handed to the hot layer each time the element is drawn or goes, and the
// marks put on a card from outside its render.
import { Component } from "preact";
import type { CardModel } from "../model";
import { bindBar } from "../meters";
import { bindHot } from "../hot";

// Classes put on a card by the page rather than by its render (the card a phone points at, the
// one A went to), by card address. A render sets the card's class attribute whole, so each
// render puts them back.
const marks = new Map<string, Set<string>>();

function _cardsOf(addr: string): HTMLElement[] {
    return Array.from(document.querySelectorAll<HTMLElement>(".card[data-addr]")).filter((el) => el.dataset.addr === addr);
}

// Puts mark `cls` on the card `addr` (its card or strip) or takes it off.
export function markCard(addr: string, cls: string, on: boolean): void {
    const set = marks.get(addr) ?? new Set<string>();
    if (on) set.add(cls);
    else set.delete(cls);
    if (set.size) marks.set(addr, set);
    else marks.delete(addr);
    for (const el of _cardsOf(addr)) el.classList.toggle(cls, on);
}

// Takes mark `cls` off every card.
export function clearMark(cls: string): void {
    for (const [addr, set] of marks) if (set.has(cls)) markCard(addr, cls, false);
    for (const el of document.querySelectorAll(`.card.${cls}`)) el.classList.remove(cls);
}

export abstract class ChannelView<P extends { m: CardModel }> extends Component<P> {
    // Stable ref callbacks, so that a render does not hand the bars over again.
    protected rfRef = (el: HTMLElement | null) => bindBar(this.props.m.addr, "rf", el);
    protected afRef = (el: HTMLElement | null) => bindBar(this.props.m.addr, "af", el);
    private el: HTMLElement | null = null;
    protected setEl = (el: HTMLElement | null) => {
        this.el = el;
    };
    override componentDidMount(): void {
        bindHot(this.props.m.addr, this.el, this.props.m);
        this._remark();
    }
    override componentDidUpdate(): void {
        bindHot(this.props.m.addr, this.el, this.props.m);
        this._remark();
    }
    private _remark(): void {
        for (const cls of marks.get(this.props.m.addr) ?? []) this.el?.classList.add(cls);
    }
    override componentWillUnmount(): void {
        bindHot(this.props.m.addr, null, this.props.m);
    }
}
