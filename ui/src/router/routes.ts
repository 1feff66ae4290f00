// The route table and the onboarding guard (hash history: the room lives at #/team).
// Views are imported statically: the interface ships as one main script.
import type { RouteRecordRaw } from 'vue-router'
import type { Refetch } from '../stores/eventRouting'
import BoardView from '../views/BoardView.vue'
import ChecksAttemptView from '../views/ChecksAttemptView.vue'
import ChecksEntryView from '../views/ChecksEntryView.vue'
import ChecksHistoryView from '../views/ChecksHistoryView.vue'
import ChecksPreviewView from '../views/ChecksPreviewView.vue'
import DecisionLogView from '../views/DecisionLogView.vue'
import LaunchView from '../views/LaunchView.vue'
import OnboardingView from '../views/OnboardingView.vue'
import PlanDetailView from '../views/PlanDetailView.vue'
import PreviewView from '../views/PreviewView.vue'
import RoadmapView from '../views/RoadmapView.vue'
import SetupView from '../views/SetupView.vue'
import ShipView from '../views/ShipView.vue'
import TeamView from '../views/TeamView.vue'

declare module 'vue-router' {
  interface RouteMeta {
    title?: string
    wide?: boolean
    bare?: boolean
    /**
     * What the screen shows that only the stream's events re-read: without the stream, the 5 s
     * refresh re-reads it too, so the screen never freezes on old data.
     */
    shows?: readonly Refetch[]
  }
}

export const onboardedStorageKey = 'corvane.onboarded'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'dashboard', component: LaunchView, meta: { title: 'Launcher' } },
  {
    path: '/welcome',
    name: 'welcome',
    component: OnboardingView,
    meta: { title: 'Welcome', bare: true },
  },
  { path: '/team', name: 'team', component: TeamView, meta: { title: 'Room', wide: true, shows: ['openPlan'] } },
  { path: '/board', name: 'board', component: BoardView, meta: { title: 'Board', wide: true } },
  {
    path: '/p/:id',
    name: 'plan',
    component: PlanDetailView,
    props: true,
    meta: { title: 'Plan', shows: ['openPlan'] },
  },
  { path: '/log', name: 'log', component: DecisionLogView, meta: { title: 'Decision log', shows: ['decisions'] } },
  {
    path: '/preview',
    name: 'preview',
    component: PreviewView,
    meta: { title: 'Preview', wide: true },
  },
  { path: '/setup', redirect: '/settings' },
  { path: '/settings', name: 'settings', component: SetupView, meta: { title: 'Setup' } },
  { path: '/ship', name: 'ship', component: ShipView, meta: { title: 'Ship', wide: true, shows: ['decisions'] } },
  {
    path: '/ship/checks',
    name: 'checks',
    component: ChecksEntryView,
    meta: { title: 'Checks', wide: true },
  },
  {
    path: '/ship/checks/projects/:projectId/pipelines/:pipelineId',
    name: 'checks-preview',
    component: ChecksPreviewView,
    props: true,
    meta: { title: 'Checks', wide: true },
  },
  {
    path: '/ship/checks/projects/:projectId/runs/:attemptId',
    name: 'checks-attempt',
    component: ChecksAttemptView,
    props: true,
    meta: { title: 'Checks', wide: true },
  },
  {
    path: '/ship/checks/projects/:projectId/history',
    name: 'checks-history',
    component: ChecksHistoryView,
    props: true,
    meta: { title: 'Checks', wide: true },
  },
  {
    path: '/roadmap',
    name: 'roadmap',
    component: RoadmapView,
    meta: { title: 'Roadmap', wide: true },
  },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

export function isOnboarded(): boolean {
  try {
    return globalThis.localStorage?.getItem(onboardedStorageKey) === 'true'
  } catch {
    return false
  }
}

/** Until onboarding is done every navigation ends on the welcome page. */
export function onboardingGuard(to: { name?: string | symbol | null }): true | { name: 'welcome' } {
  if (to.name !== 'welcome' && !isOnboarded()) return { name: 'welcome' }
  return true
}

export function documentTitle(title: unknown): string {
  const text = typeof title === 'string' ? title : 'Corvane'
  return text === 'Corvane' ? 'Corvane' : `${text} · Corvane`
}
