// Runs the public parser of the report layout over the frame lines of a report:
//   node parse_frames.mjs <path of the parser's parsing.js> <report>
// Prints, for each line from the first thread section to "Binary Images:" that starts with a
// digit, the parser's answer as one line of JSON (null when it does not read the line).
import fs from 'node:fs'
import { pathToFileURL } from 'node:url'

const [parserPath, reportPath] = process.argv.slice(2)
const { parseAddressLine } = await import(pathToFileURL(parserPath).href)
let inThreads = false
for (const line of fs.readFileSync(reportPath, 'utf8').split('\n')) {
  if (line.startsWith('Thread 0')) inThreads = true
  if (line === 'Binary Images:') break
  if (!inThreads || !/^\d/.test(line)) continue
  const parsed = parseAddressLine(line)
  console.log(JSON.stringify(parsed ? { libraryId: parsed.libraryId, address: parsed.address } : null))
}
