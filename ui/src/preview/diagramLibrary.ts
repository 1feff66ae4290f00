// The diagram library is large: it is loaded on first use and initialised once for the page.
import { fetchedAttributes, forbiddenAttributes, forbiddenTags } from '../components/markdown/markupSanitiser'

export interface DiagramLibrary {
  initialize(config: Record<string, unknown>): void
  /** `container` holds the library's scratch drawing, so nothing lands outside the app. */
  render(id: string, text: string, container?: Element): Promise<{ svg: string }>
}

export const diagramThemeVariables = {
  background: '#1d1c25',
  primaryColor: '#282734',
  primaryTextColor: '#f4f1ea',
  primaryBorderColor: '#4a4857',
  lineColor: '#e48cf3',
  secondaryColor: '#1d1c25',
  tertiaryColor: '#32313f',
}

/** Settings a diagram's own configuration may not change, besides the library's defaults. */
export const diagramSecureKeys = [
  'securityLevel', 'startOnLoad', 'maxTextSize', 'suppressErrorRendering', 'maxEdges',
  'theme', 'themeCSS', 'themeVariables', 'fontFamily', 'altFontFamily', 'darkMode',
  'htmlLabels', 'dompurifyConfig', 'look',
]

// The library puts its labels into the page to measure them, so they may hold nothing that
// loads: no images, no styles, no addresses.
const labelSanitising = {
  FORBID_TAGS: [...forbiddenTags, 'style', 'img', 'image', 'link'],
  FORBID_ATTR: [...forbiddenAttributes, ...fetchedAttributes, 'style'],
  ALLOW_ARIA_ATTR: false,
}

type Loader = () => Promise<DiagramLibrary>

const defaultLoader: Loader = async () => (await import('mermaid')).default as unknown as DiagramLibrary

let loader: Loader = defaultLoader
let instance: Promise<DiagramLibrary> | null = null

/** The shared library; a failed load is tried again on the next use. */
export function diagramLibrary(): Promise<DiagramLibrary> {
  instance ??= loader().then(
    (lib) => {
      // Strict: the library sanitises labels and disables click handlers and scripts. Its own
      // error graphic would stay behind in the page; the preview shows the error itself.
      lib.initialize({
        startOnLoad: false,
        theme: 'dark',
        securityLevel: 'strict',
        suppressErrorRendering: true,
        themeVariables: diagramThemeVariables,
        // A diagram's own settings may not replace these: its styles, fonts and label rules
        // would otherwise reach the page, which fetches what they name while the drawing is laid
        // out, before the finished SVG is sanitised.
        secure: [...diagramSecureKeys],
        dompurifyConfig: labelSanitising,
      })
      return lib
    },
    (err: unknown) => {
      instance = null
      throw err
    },
  )
  return instance
}

/** A fresh element id; letters first, so it is always a valid selector. */
export function diagramRenderId(random: () => number = Math.random): string {
  return 'mmd-' + (random().toString(36).slice(2) || '0')
}

/** For tests: swap the loader and forget the loaded instance. */
export function useDiagramLoader(next: Loader | null): void {
  loader = next ?? defaultLoader
  instance = null
}
