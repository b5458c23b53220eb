// The local test PBX for trying calls by hand: Kamailio on a loopback port with a few
// extensions, and extension 500, a far end that answers by itself and plays a tone.
import { startPbx } from './kamailio/pbx.mjs';
import { openFarEnd } from './sip-far-end/browser.mjs';

const port = Number(process.env.PBX_PORT ?? 5066);
const domain = process.env.PBX_DOMAIN ?? 'pbx.test';
const users = { 201: 'test201', 202: 'test202', 203: 'test203', 500: 'answer500' };

const pbx = await startPbx({ domain, users, port });
let far = null;
const shutdown = async () => {
  await far?.close().catch(() => {});
  await pbx.close().catch(() => {});
  process.exit(0);
};
process.on('SIGINT', shutdown);
process.on('SIGTERM', shutdown);

try {
  far = await openFarEnd({
    toneHz: 440,
    register: { pbx, domain, extension: '500', password: users[500], autoAnswer: true },
  });
} catch (error) {
  console.error(`test PBX: ${error.message}`);
  await shutdown();
}

console.log(`Test PBX running: SIP over WebSocket at ${pbx.wsUrl}, SIP domain ${domain}`);
for (const [ext, password] of Object.entries(users)) {
  if (ext !== '500') console.log(`  extension ${ext}, password ${password}`);
}
console.log('  call 500: it answers by itself and plays a 440 Hz tone');
console.log('Provisioning for the program (provisioning.json in its data folder):');
console.log(
  JSON.stringify(
    {
      network_profile: { mode: 'direct', sip_domain: domain, wss_url: pbx.wsUrl, ice_servers: [] },
      service_token: 'local-test',
      account: { extension: '201', display_name: 'Test 201', password: users[201] },
    },
    null,
    2,
  ),
);
console.log('Ctrl-C stops it.');
// Runs until stopped.
setInterval(() => {}, 1 << 30);
