import { createRouter, createWebHashHistory } from 'vue-router'
import { onboardingGuard, routes } from './routes'

export function createAppRouter() {
  const router = createRouter({ history: createWebHashHistory(), routes })
  router.beforeEach(onboardingGuard)
  return router
}
