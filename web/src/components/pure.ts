import { Component, h, type ComponentType } from 'preact';

/**
 * The component renders again only when one of its props changes (compared one by one, by identity).
 * A progress step then re-renders the status line and the download card, not the whole page: each
 * render of the page costs the web view a style, layout and paint pass. (preact/compat's memo would
 * do the same, but importing compat installs its React-emulating hooks for every element.)
 */
export function pure<P extends object>(Inner: ComponentType<P>): ComponentType<P> {
  class Pure extends Component<P> {
    shouldComponentUpdate(next: P) {
      const before = this.props as Record<string, unknown>;
      const after = next as Record<string, unknown>;
      const keys = Object.keys(after);
      return keys.length !== Object.keys(before).length || keys.some((k) => !Object.is(before[k], after[k]));
    }
    render(props: P) {
      return h(Inner, props);
    }
  }
  return Pure as unknown as ComponentType<P>;
}
