// Entry chunk: draws the title band and the version read from the shell.
(function () {
  var dom = __qv_modules.require("dom");
  var bridge = __qv_modules.require("bridge");
  var version = dom.element("span", { "class": "version", id: "app-version" }, ["\u2026"]);
  var band = dom.element("header", { "class": "title-band", "data-drag-region": "" }, [
    dom.element("span", { "class": "product", "data-drag-region": "" }, ["Quorvane"]),
    version
  ]);
  var content = dom.element("main", { "class": "content" }, []);
  var root = document.getElementById("root");
  root.appendChild(band);
  root.appendChild(content);

  function show(text) {
    version.textContent = text;
    document.documentElement.setAttribute("data-version", text);
    console.log(JSON.stringify({ version: text }));
  }
  if (!bridge.available()) {
    show("browser");
    return;
  }
  bridge.invoke("plugin:app|version", {}).then(function (value) { show(String(value)); },
    function (error) { show("error: " + String(error)); });
})();
