export declare const defaultOutDir: string
export declare const atlasPairs: readonly { atlas: string; theme: string }[]
export declare function generatorStamp(): string
export declare function generateAtlases(options?: {
  outDir?: string
  force?: boolean
  workers?: number
}): Promise<{ generated: number; outDir: string }>
