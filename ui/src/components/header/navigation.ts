// The header's links between the views of the current engagement.

export interface EngagementLink {
  label: string
  path: string
  testid: string
}

export const engagementLinks: readonly EngagementLink[] = [
  { label: 'room', path: '/team', testid: 'nav-room' },
  { label: 'board', path: '/board', testid: 'nav-board' },
  { label: 'ship', path: '/ship', testid: 'nav-ship' },
  { label: 'roadmap', path: '/roadmap', testid: 'nav-roadmap' },
  { label: 'log', path: '/log', testid: 'nav-log' },
  { label: 'preview', path: '/preview', testid: 'nav-preview' },
]

/** The link of the route shown: it carries aria-current. */
export const linkCurrent = (link: EngagementLink, path: string) => link.path === path

/** Styled active: the current link, and "ship" under every "/ship/" path (the checks screens). */
export const linkActive = (link: EngagementLink, path: string) =>
  linkCurrent(link, path) || (link.path === '/ship' && path.startsWith('/ship/'))
