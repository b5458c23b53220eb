// The contact list the page shows and the line states of its BLF contacts: a new list replaces
// the old one and the engine watches the line of every BLF contact.
import { nativeCommands } from './native.js';
import { page } from './page_state.js';

// engine: the phone engine (its `watch`); renderContacts(): redraws the contact list.
export function createContacts({ engine, renderContacts }) {
  function set(list) {
    page.contacts = Array.isArray(list) ? list : [];
    const watched = page.contacts.filter((c) => c?.blf === true).map((c) => c.number);
    engine.watch(watched);
    renderContacts();
  }

  // Asks the native side for a synchronisation; only a changed list is taken. Failures are silent.
  async function sync() {
    try {
      const result = await nativeCommands.contactsSync();
      if (result?.changed === true) set(result.contacts);
    } catch {
      // The list stays as it was.
    }
  }

  function onBlf(number, state) {
    const states = new Map(page.lineStates);
    states.set(number, state);
    page.lineStates = states;
    renderContacts();
  }

  return { set, sync, onBlf };
}
