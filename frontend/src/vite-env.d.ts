/// <reference types="vite/client" />

// The program's version (the CMake project version), set by the build.
declare const __QUARLO_VERSION__: string;
