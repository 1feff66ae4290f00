// The window event that asks the command bar to take the focus (no payload); the header's chip
// sends it, and the crew companion opens on it too.
export const focusCommandEvent = 'corvane:focus-command'
