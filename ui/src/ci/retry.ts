// A retry runs again through a fresh preview of the attempt's pipeline.
import type { Router } from 'vue-router'
import type { CiAttempt } from './records'

export function retryAttempt(router: Router, attempt: Pick<CiAttempt, 'projectId' | 'pipelineId' | 'attemptId'>) {
  return router.push({
    name: 'checks-preview',
    params: { projectId: attempt.projectId, pipelineId: attempt.pipelineId },
    query: { retryOf: attempt.attemptId },
  })
}
