// A minimal module registry in the shape of the bundler's runtime.
(function (global) {
  var factories = Object.create(null);
  var cache = Object.create(null);
  function define(name, factory) { factories[name] = factory; }
  function require(name) {
    if (!(name in cache)) {
      var module = { exports: {} };
      cache[name] = module;
      factories[name](module, module.exports, require);
    }
    return cache[name].exports;
  }
  global.__qv_modules = { define: define, require: require };
})(globalThis);
