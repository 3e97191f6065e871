// Moves the window when the primary button goes down on an element marked
// with data-drag-region (or inside one, unless on an interactive element),
// and toggles maximize on a double click there.
(function () {
  'use strict';
  const bridge = window.__QV_BRIDGE__;
  if (!bridge) {
    return;
  }

  const INTERACTIVE = 'a[href], button, input, select, textarea, label, summary, option, ' +
    '[contenteditable=""], [contenteditable="true"], [role="button"], [role="link"], ' +
    '[role="textbox"], [role="checkbox"], [role="menuitem"], [role="tab"], [tabindex]:not([tabindex="-1"])';

  // The drag region the press belongs to, or null when the press is on an
  // interactive element inside it.
  function dragRegionOf(target) {
    for (let node = target; node && node.nodeType === Node.ELEMENT_NODE; node = node.parentElement) {
      if (node.hasAttribute('data-drag-region')) {
        return node;
      }
      if (node.matches(INTERACTIVE)) {
        return null;
      }
    }
    return null;
  }

  function report(error) {
    console.error('window request failed: ' + (typeof error === 'string' ? error : JSON.stringify(error)));
  }

  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !dragRegionOf(event.target)) {
      return;
    }
    if (event.detail === 2) {
      bridge.invoke('plugin:window|internal_toggle_maximize', {}).catch(report);
    } else if (event.detail <= 1) {
      bridge.invoke('plugin:window|start_dragging', {}).catch(report);
    }
  }, true);
})();
