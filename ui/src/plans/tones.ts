// Colour tones of the palette as whole utility classes (the stylesheet generator only sees
// class names written out in full).
export type Tone = 'faint' | 'info' | 'brand' | 'warn' | 'good' | 'bad' | 'placeholder' | 'muted' | 'attention'

export const toneText: Record<Tone, string> = {
  faint: 'text-faint',
  info: 'text-info',
  brand: 'text-brand',
  warn: 'text-warn',
  good: 'text-good',
  bad: 'text-bad',
  placeholder: 'text-placeholder',
  muted: 'text-muted',
  attention: 'text-attention',
}

export const toneFill: Record<Tone, string> = {
  faint: 'bg-faint',
  info: 'bg-info',
  brand: 'bg-brand',
  warn: 'bg-warn',
  good: 'bg-good',
  bad: 'bg-bad',
  placeholder: 'bg-placeholder',
  muted: 'bg-muted',
  attention: 'bg-attention',
}

export const toneBorder: Record<Tone, string> = {
  faint: 'border-faint',
  info: 'border-info',
  brand: 'border-brand',
  warn: 'border-warn',
  good: 'border-good',
  bad: 'border-bad',
  placeholder: 'border-placeholder',
  muted: 'border-muted',
  attention: 'border-attention',
}
