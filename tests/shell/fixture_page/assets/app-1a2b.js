document.getElementById("root").textContent = "ok";
