// Fixture script: a little of everything a bundle holds, non-ASCII included.
const greeting = "Grüße — ようこそ";
document.getElementById("root").textContent = greeting;
