import { describe, expect, it } from 'vitest'
import { nothingWaiting, readCommand, resumeUsage } from './commandGrammar'

describe('readCommand', () => {
  it.each([
    // ideas: anything not starting with "/", trimmed
    ['  build me a todo app  ', null, { kind: 'generate', idea: 'build me a todo app' }],
    ['', null, { kind: 'generate', idea: '' }],
    ['ship it /pause', null, { kind: 'generate', idea: 'ship it /pause' }],
    // pause and shutdown: any case, arguments ignored
    ['/PAUSE now please', null, { kind: 'pause' }],
    ['  /Shutdown   now', null, { kind: 'shutdown' }],
    // resume: the id upper-cased, the rest joined with single blanks
    ['/resume ep-12 please   retry', null, { kind: 'resume', planId: 'EP-12', input: 'please retry' }],
    ['/Resume\tEP-0042', null, { kind: 'resume', planId: 'EP-0042' }],
    ['/resume 12', null, { kind: 'refused', warning: resumeUsage }],
    ['/resume', null, { kind: 'refused', warning: resumeUsage }],
    ['/resume plan EP-12', null, { kind: 'refused', warning: resumeUsage }],
    // approve: the focused halt's plan, or nothing waiting
    ['/approve', 'EP-3', { kind: 'resume', planId: 'EP-3' }],
    ['/APPROVE go  with   the cache', 'EP-3', { kind: 'resume', planId: 'EP-3', input: 'go with the cache' }],
    ['/approve', null, { kind: 'refused', warning: nothingWaiting }],
    // anything else, the word as typed
    ['/', null, { kind: 'unwired', word: '' }],
    ['/ pause', null, { kind: 'unwired', word: '' }],
    ['/Summon the crew', null, { kind: 'unwired', word: 'Summon' }],
  ])('%j (halt %s)', (text, halt, intent) => {
    expect(readCommand(text, halt)).toEqual(intent)
  })

  it('words the refusals as the bar announces them', () => {
    expect(resumeUsage).toBe('usage: /resume EP-NNNN [direction]')
    expect(nothingWaiting).toBe('nothing is waiting on you right now')
  })
})
