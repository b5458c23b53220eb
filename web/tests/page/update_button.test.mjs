// The status bar's update button in the built page against a stand-in native side: hidden until a
// report, offering, progress, a refused install, and the confirmation during a call placed through
// a real PBX (Kamailio).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { startPbx } from '../../../testing/kamailio/pbx.mjs';
import { openFarEnd } from '../../../testing/sip-far-end/browser.mjs';
import { WAIT_MS } from '../../../testing/lib/proc.mjs';
import { ipcLog, pageSuite, waitStarted } from './support/harness.mjs';

const USERS = { 201: 'pw-201', 202: 'pw-202' };
const CONFIRM_TEXT = 'The app restarts to update, which ends your call. Update now?';

const suite = pageSuite();

const button = (page) =>
  page.$eval('#update-btn', (b) => ({ hidden: b.hidden, text: b.textContent, title: b.title, disabled: b.disabled }));
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__ipc.emit(e, p), [event, payload]);
const installs = async (page) => (await ipcLog(page)).filter((e) => e.name === 'install_update');
const toast = (page) =>
  page.evaluate(() => (document.getElementById('toast').hidden ? null : document.getElementById('toast').textContent));
const listening = (page) =>
  page.waitForFunction(
    () => window.__ipc.listening('update-available') && window.__ipc.listening('update-progress'),
    null,
    { timeout: WAIT_MS },
  );

async function withPage(replies, fn) {
  const { page, context, problems } = await suite.open({
    replies: { install_update: { gate: 'install' }, ...replies },
  });
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    const accept = page.acceptNextDialog === true;
    page.acceptNextDialog = false;
    (accept ? dialog.accept() : dialog.dismiss()).catch(() => {});
  });
  try {
    await waitStarted(page);
    await listening(page);
    await fn(page, dialogs);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
}

describe('update button', () => {
  it('stays hidden without a report and offers the reported version with its notes', async () => {
    await withPage({}, async (page) => {
      assert.equal((await button(page)).hidden, true);
      // Progress without a download and a click on the hidden button change nothing.
      await emit(page, 'update-progress', [512, 1024]);
      await page.$eval('#update-btn', (b) => b.click());
      assert.deepEqual(await button(page), { hidden: true, text: '', title: '', disabled: false });
      assert.deepEqual(await installs(page), []);

      await emit(page, 'update-available', { version: '0.5.0', notes: null });
      assert.deepEqual(await button(page), {
        hidden: false,
        text: 'Update to 0.5.0',
        title: 'A new version is ready to install',
        disabled: false,
      });
      await emit(page, 'update-available', { version: '0.5.1', notes: 'Clearer <b>audio</b>' });
      assert.deepEqual(await button(page), {
        hidden: false,
        text: 'Update to 0.5.1',
        title: 'What is new: Clearer <b>audio</b>',
        disabled: false,
      });
      assert.equal(await page.$$eval('#update-btn b', (els) => els.length), 0);
      await emit(page, 'update-available', { version: '0.5.1', notes: '' });
      assert.equal((await button(page)).title, 'A new version is ready to install');
    });
  });

  it('downloads with progress, ignores a second click and offers again after a refusal', async () => {
    await withPage({}, async (page, dialogs) => {
      await emit(page, 'update-available', { version: '0.5.0', notes: 'Faster' });
      await page.click('#update-btn');
      assert.deepEqual(dialogs, [], 'no call: no confirmation');
      await page.waitForFunction(() => document.getElementById('update-btn').disabled);
      assert.equal((await button(page)).text, 'Downloading');
      assert.equal((await installs(page)).length, 1);

      const labels = [];
      for (const [received, total] of [
        [512, 1024],
        [1023, 1024],
        [2048, 1024],
      ]) {
        await emit(page, 'update-progress', [received, total]);
        labels.push((await button(page)).text);
      }
      assert.deepEqual(labels, ['Downloading 50%', 'Downloading 100%', 'Downloading 100%']);

      await page.$eval('#update-btn', (b) => b.click());
      assert.equal((await installs(page)).length, 1, 'a second click during the download does nothing');

      const refusal = 'The update could not be installed: `Download request failed with status: 404 Not Found`';
      await page.evaluate((text) => window.__ipc.release('install', { error: text }), refusal);
      await page.waitForFunction(() => !document.getElementById('update-btn').disabled);
      assert.deepEqual(await button(page), {
        hidden: false,
        text: 'Update to 0.5.0',
        title: 'What is new: Faster',
        disabled: false,
      });
      assert.equal(await toast(page), refusal);
      // The button clicked gave up the focus as it was disabled; offering again, it has it back,
      // so the next keys do not reach the phone behind it.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'update-btn');
      // A late progress event of the failed call leaves the offer alone.
      await emit(page, 'update-progress', [700, 1024]);
      assert.equal((await button(page)).text, 'Update to 0.5.0');

      // The offer works again; this time "already the newest" comes back.
      await page.evaluate(() => {
        window.__ipc.replies.install_update = { error: 'This is already the newest version.' };
      });
      await page.click('#update-btn');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'This is already the newest version.');
      assert.equal((await installs(page)).length, 2);
      assert.equal((await button(page)).text, 'Update to 0.5.0');
    });
  });

  it('asks before ending a call, and installs only when the user agrees', async () => {
    const pbx = await startPbx({ users: USERS });
    const far = await openFarEnd({ toneHz: 440, register: { pbx, extension: '202', password: USERS[202] } });
    try {
      const replies = {
        network_config: {
          value: { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [], relay_only: false },
        },
        sip_password_get: { value: USERS[201] },
      };
      await withPage(replies, async (page, dialogs) => {
        await page.waitForFunction(() => document.getElementById('reg-pill').classList.contains('registered'), null, {
          timeout: WAIT_MS,
        });
        await page.fill('#number', '202');
        await page.click('#btn-call');
        await page.waitForFunction(() => !document.getElementById('call-view').hidden, null, { timeout: WAIT_MS });

        await emit(page, 'update-available', { version: '0.5.0', notes: null });
        await page.click('#update-btn');
        assert.deepEqual(dialogs, [CONFIRM_TEXT]);
        assert.deepEqual(await installs(page), [], 'declined: nothing happens');
        assert.equal((await button(page)).text, 'Update to 0.5.0');

        page.acceptNextDialog = true;
        await page.click('#update-btn');
        assert.deepEqual(dialogs, [CONFIRM_TEXT, CONFIRM_TEXT]);
        await page.waitForFunction(() => document.getElementById('update-btn').disabled);
        assert.equal((await installs(page)).length, 1);
        assert.equal((await button(page)).text, 'Downloading');
      });
    } finally {
      await far.close();
      await pbx.close();
    }
  });
});
