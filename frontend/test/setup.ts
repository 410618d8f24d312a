import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { resetBridge } from '../src/bridge';

afterEach(() => {
  cleanup();
  resetBridge();
  localStorage.clear();
});
