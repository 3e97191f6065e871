// Route chunk of a conversation screen, loaded on demand.
__qv_modules.define("route:[conversation]", function (module) {
  module.exports.title = function (id) { return "Conversation " + id; };
});
