// The page's script. Everything here runs once, in this order, while the module is evaluated;
// start-up then runs without being awaited.
import './style.css';
import { applyBrand, brand } from './brand.js';
import { PhoneEngine } from './engine/phone_engine.js';
import { page } from './page_state.js';
import { createTonePlayers } from './tones.js';
import {
  engineHandlers,
  holdKeepAliveLock,
  installPageListeners,
  startPage,
  wireHelpButton,
} from './start.js';

createTonePlayers();
applyBrand();

page.engine = new PhoneEngine(engineHandlers(), { micId: '', speakerId: '' }, {
  brandName: brand.name,
});

wireHelpButton();
installPageListeners();
holdKeepAliveLock();

startPage();
