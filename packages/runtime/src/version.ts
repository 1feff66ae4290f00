export const runtimeVersion = '0.1.0-stand-in'
