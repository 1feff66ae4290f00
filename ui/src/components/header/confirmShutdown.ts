// The yes/no question of the "/shutdown" command; nothing is sent before the user answers.
export const shutdownQuestion = 'Shut the runtime down? The current step will finish, then it exits.'

/** The page's own confirmation prompt; a host whose prompt answers later is awaited the same way. */
export async function confirmShutdown(ask: (question: string) => boolean | Promise<boolean> = (q) => window.confirm(q)) {
  return (await ask(shutdownQuestion)) === true
}
