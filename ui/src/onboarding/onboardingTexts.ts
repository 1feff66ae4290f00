// The principal reviewer's lines in onboarding. Names are shown trimmed; a name of spaces
// only counts as none.
export type OnboardingStep = 1 | 2 | 3

export const stepTitles: Record<OnboardingStep, string> = {
  1: 'Introduction',
  2: 'Your team',
  3: 'First project',
}

export const shownUserName = (userName: string) => userName.trim() || 'friend'
export const shownTeamName = (teamName: string) => teamName.trim()

export function stepLines(step: OnboardingStep, userName: string, teamName: string): string[] {
  const name = shownUserName(userName)
  switch (step) {
    case 1:
      return [
        'Hi, I\'m Tobrel. I made Corvane. You get a team of eight AI specialists who plan, build, test, and ship software — and you approve every plan before they write a line of code.',
        'What should I call you?',
      ]
    case 2:
      return [
        `Good to meet you, ${name}. This is your team: eight specialists, one job each. Three of them have to sign off on a plan before any code gets written.`,
        'Pick how you want them to work, then give them a name.',
      ]
    case 3:
      return [`${shownTeamName(teamName) || 'Your team'} is ready, ${name}. What should they work on first?`]
  }
}

export function teamButtonText(teamName: string): string {
  const team = shownTeamName(teamName)
  return team ? `Go with ${team} →` : 'Use this team →'
}

/** The mood the portrait takes on arriving at a step. */
export const stepMood = (step: OnboardingStep) => (step === 1 ? 'greet' : step === 2 ? 'listen' : 'cheer')
