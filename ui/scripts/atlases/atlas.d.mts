export declare const atlasIds: readonly string[]
export declare const grid: { cols: number; rows: number; cellW: number; cellH: number }
export declare const crop: { x: number; y: number; w: number; h: number }
export declare const width: number
export declare const height: number
export declare function drawAtlas(atlas: string, theme: string): Buffer
export declare function encodeAtlas(atlas: string, theme: string): Buffer
