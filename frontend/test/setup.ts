import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';
import { resetBridge } from '../src/bridge';

// Waits for the page are bounded by what the test awaits, not by how busy the
// machine is: a loaded CI machine renders slower than a developer's.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  resetBridge();
  localStorage.clear();
});
