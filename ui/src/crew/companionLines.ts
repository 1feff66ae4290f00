// What the principal reviewer says in the corner panel, by the current route's name.

const fixedLines: Readonly<Record<string, readonly string[]>> = {
  board: [
    'Everything in "needs you" is blocked on a decision, not on code. Want the shortest path to unblocking the sprint?',
  ],
  ship: ['One check is failing. I can show you the diff that broke it and who picked it up.'],
  plan: ['This plan has three sign-offs before any code is written. I can explain what each reviewer looked for.'],
  log: ['Every decision here is reversible. Ask me why any of them was made.'],
  preview: ['This is the app as it stands right now. Tell me what looks wrong and I will route it to the right person.'],
}

/** The panel's lines; `firstHaltPlanId` is the plan of the first waiting halt, if any. */
export function companionLines(routeName: string | undefined, firstHaltPlanId: string | undefined): readonly string[] {
  if (routeName === 'team') {
    return firstHaltPlanId !== undefined
      ? [`${firstHaltPlanId} is waiting on you.`, 'Want me to summarize the tradeoff before you answer?']
      : ['The team is working. I can explain what any of them is doing, or why.']
  }
  return (routeName !== undefined && Object.hasOwn(fixedLines, routeName) ? fixedLines[routeName] : undefined) ?? [
    'I can explain anything on this screen.',
  ]
}
