// CI payloads as the runtime's CI API sends them (camelCase). They are used as received: the
// types say what a well-formed answer carries and what the screens read. They are defined once,
// beside the stand-in runtime that answers with them, so both ends agree by construction; the
// checks exported with them are for tests, the screens never run them.
export {
  CiArtifact,
  CiAttempt,
  CiAttemptList,
  CiBudget,
  CiChoice,
  CiCoverage,
  CiExit,
  CiFinding,
  CiInspection,
  CiJob,
  CiJobAttempt,
  CiLocation,
  CiLogEntry,
  CiLogPage,
  CiPipeline,
  CiPreview,
  CiPreviewOptions,
  CiSnapshot,
  CiStartRequest,
  CiStartResult,
  CiStep,
  CiStepAttempt,
  problemsOf,
} from '../../../packages/runtime/src/ci/wire'
