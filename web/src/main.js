import { invoke_command } from './bridge.js';

window.__corvantaReady = invoke_command('app_info').then(
  (info) => ({ ok: true, info }),
  (error) => ({ ok: false, error }),
);
