// Shared helpers: element building and the native command bridge.
__qv_modules.define("dom", function (module) {
  module.exports.element = function (tag, attributes, children) {
    var node = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) { node.setAttribute(name, attributes[name]); });
    (children || []).forEach(function (child) {
      node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    });
    return node;
  };
});
__qv_modules.define("bridge", function (module) {
  // The bridge is present only inside the desktop shell.
  module.exports.available = function () {
    return typeof window.__QV_BRIDGE__ === "object" && window.__QV_BRIDGE__ !== null &&
      typeof window.__QV_BRIDGE__.invoke === "function";
  };
  module.exports.invoke = function (command, args) { return window.__QV_BRIDGE__.invoke(command, args || {}); };
});
