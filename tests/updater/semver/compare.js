// Reads "compare A B" and "valid S" lines and answers each with npm semver's
// verdict: -1/0/1 for compare, 1/0 for valid. Strict (not loose) parsing.
const semver = require("semver");
const lines = require("fs").readFileSync(0, "utf8").split("\n").filter((l) => l.length > 0);
const out = lines.map((line) => {
  const [op, a, b] = line.split(" ");
  if (op === "compare") return String(semver.compare(a, b));
  return semver.valid(a) === null ? "0" : "1";
});
process.stdout.write(out.join("\n") + "\n");
