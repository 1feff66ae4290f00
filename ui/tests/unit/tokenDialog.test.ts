import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import TokenDialog from '../../src/components/TokenDialog.vue'

describe('TokenDialog', () => {
  it('refuses a blank token locally and submits a trimmed one', async () => {
    const w = mount(TokenDialog, { props: { open: true }, attachTo: document.body })
    await w.get('form').trigger('submit')
    expect(w.get('#token-dialog-error').text()).toBe('Enter a nonblank bearer token.')
    expect(w.get('#corvane-token').attributes('aria-invalid')).toBe('true')
    expect(w.get('#corvane-token').attributes('aria-describedby')).toBe('token-dialog-error')
    expect(w.emitted('submit')).toBeUndefined()
    await w.get('#corvane-token').setValue('  abc  ')
    await w.get('form').trigger('submit')
    expect(w.emitted('submit')).toEqual([['abc']])
    expect(w.get('#token-dialog-error').text()).toBe('')
    w.unmount()
  })

  it('shows the given error, and holds its controls while busy without taking the focus away', async () => {
    const w = mount(TokenDialog, { props: { open: true }, attachTo: document.body })
    const input = w.get<HTMLInputElement>('#corvane-token')
    await input.setValue('abc')
    input.element.focus()
    await w.setProps({ busy: true, error: 'nope' })
    const button = w.get('button')
    expect(button.text()).toBe('Connecting…')
    expect(button.attributes('aria-disabled')).toBe('true')
    expect(button.attributes('aria-busy')).toBe('true')
    expect(input.attributes('readonly')).toBeDefined()
    expect(input.attributes('aria-disabled')).toBe('true')
    expect(input.element.value).toBe('abc')
    expect(document.activeElement).toBe(input.element)
    await w.get('form').trigger('submit')
    expect(w.emitted('submit')).toBeUndefined()
    expect(w.get('#token-dialog-error').text()).toBe('nope')
    await w.setProps({ open: false })
    expect(w.find('[role="dialog"]').exists()).toBe(false)
    w.unmount()
  })

  it('hands the focus to the page heading when it closes with nothing else to return to', async () => {
    document.body.innerHTML = '<main id="main-content"><h1>the board</h1></main>'
    const w = mount(TokenDialog, { props: { open: true }, attachTo: document.body })
    await flushPromises()
    await w.setProps({ open: false })
    await flushPromises()
    expect(document.activeElement?.textContent).toBe('the board')
    w.unmount()
    document.body.innerHTML = ''
  })

  it('gives the field back after a refused try and reopens empty', async () => {
    const w = mount(TokenDialog, { props: { open: true }, attachTo: document.body })
    const input = w.get<HTMLInputElement>('#corvane-token')
    await input.setValue('wrong')
    await w.setProps({ busy: true })
    ;(document.activeElement as HTMLElement | null)?.blur()
    await w.setProps({ busy: false, error: 'refused' })
    await flushPromises()
    expect(document.activeElement).toBe(input.element)
    expect(input.element.selectionStart).toBe(0)
    expect(input.element.selectionEnd).toBe(5)
    await w.setProps({ open: false, error: '' })
    await w.setProps({ open: true })
    expect(w.get<HTMLInputElement>('#corvane-token').element.value).toBe('')
    w.unmount()
  })
})
