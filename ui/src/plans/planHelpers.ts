// Plan numbering and the short crumb the header shows.

interface Titled {
  plan_id: string
  title: string
}

export function planNumber(planId: string): number {
  const rest = planId.startsWith('EP-') ? planId.slice(3) : planId
  const match = /^[ \t]*([+-]?\d+)/.exec(rest)
  return match ? Number.parseInt(match[1]!, 10) : 0
}

export function planSlug(title: string): string {
  return title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 28)
    .replace(/-+$/, '')
}

export function planCrumb(summary: Titled | null | undefined): string {
  if (!summary) return ''
  const rest = summary.plan_id.startsWith('EP-') ? summary.plan_id.slice(3) : summary.plan_id
  const slug = planSlug(summary.title)
  return `ep/${rest}${slug ? `-${slug}` : ''}`
}
