// Stand-in front-end script: reads the settings the page hands over.
document.getElementById("app").textContent = window.DirvaneSettings.Name || "Dirvane";
