// What a channel's card and its strip share: the level bars handed to the meter layer, and the
// fast-changing texts handed to the hot layer each time the element is drawn or goes.
import { Component } from "preact";
import type { CardModel } from "../model";
import { bindBar } from "../meters";
import { bindHot } from "../hot";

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
    }
    override componentDidUpdate(): void {
        bindHot(this.props.m.addr, this.el, this.props.m);
    }
    override componentWillUnmount(): void {
        bindHot(this.props.m.addr, null, this.props.m);
    }
}
