// Stands in for a Minecraft Java server in tests, packed as a runnable jar. Like the real
// server it prints the "Done (...)! For help, type "help"" line once it is up, reads
// server.properties for its remote console (enable-rcon, rcon.port, rcon.password) and
// answers Source RCON there, takes commands on standard input, and on "stop" saves its
// world (world/level.dat) and exits with code 0.
//
// It also prints its process id ("pid N") and what it was started with: "jvm-args: " and
// the JVM options, "command: " and the jar with its arguments, and for every name in the
// print-env setting "env NAME=VALUE" (or "env NAME unset").
//
// "fake-server.properties" in its working folder steers it:
//   print-env=A,B        environment variables to print
//   rcon-delay-ms=N      opens the remote console N ms after the ready line
//   echo-password=true   prints a line holding the remote console's password
//   exit-after-ready=N   exits by itself with code N right after the ready line
// When it first answers "list" over RCON it writes the file "list-answered", before the
// answer goes out.
import java.io.BufferedReader;
import java.io.DataInputStream;
import java.io.FileInputStream;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Properties;

public class FakeMinecraftServer {
    static final Object STOPPING = new Object();
    static volatile boolean listAnswered = false;

    static synchronized void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    static Properties read(String file) {
        Properties properties = new Properties();
        Path path = Paths.get(file);
        if (Files.exists(path)) {
            try (InputStream in = new FileInputStream(file)) {
                properties.load(in);
            } catch (Exception e) {
                say("could not read " + file + ": " + e);
            }
        }
        return properties;
    }

    static void stopServer() {
        synchronized (STOPPING) {
            say("[Server thread/INFO]: Stopping the server");
            try {
                Files.createDirectories(Paths.get("world"));
                Files.writeString(Paths.get("world", "level.dat"), "saved on stop\n", StandardCharsets.UTF_8);
            } catch (Exception e) {
                say("could not save the world: " + e);
                System.exit(3);
            }
            say("[Server thread/INFO]: Saving worlds");
            System.exit(0);
        }
    }

    static String answer(String command) {
        if (command.equals("list")) return "There are 0 of a max of 20 players online: ";
        if (command.startsWith("say ")) return "[Server] " + command.substring(4);
        return "Unknown command: " + command;
    }

    static void writePacket(OutputStream out, int id, int type, String body) throws Exception {
        byte[] text = body.getBytes(StandardCharsets.UTF_8);
        ByteBuffer buffer = ByteBuffer.allocate(4 + 4 + 4 + text.length + 2).order(ByteOrder.LITTLE_ENDIAN);
        buffer.putInt(4 + 4 + text.length + 2).putInt(id).putInt(type).put(text).put((byte) 0).put((byte) 0);
        out.write(buffer.array());
        out.flush();
    }

    static void serveRcon(Socket client, String password) {
        try (Socket socket = client) {
            DataInputStream in = new DataInputStream(socket.getInputStream());
            OutputStream out = socket.getOutputStream();
            boolean loggedIn = false;
            while (true) {
                byte[] head = new byte[4];
                in.readFully(head);
                int length = ByteBuffer.wrap(head).order(ByteOrder.LITTLE_ENDIAN).getInt();
                byte[] rest = new byte[length];
                in.readFully(rest);
                ByteBuffer packet = ByteBuffer.wrap(rest).order(ByteOrder.LITTLE_ENDIAN);
                int id = packet.getInt();
                int type = packet.getInt();
                String body = new String(rest, 8, Math.max(0, length - 10), StandardCharsets.UTF_8);
                if (type == 3) {
                    loggedIn = body.equals(password);
                    writePacket(out, loggedIn ? id : -1, 2, "");
                    continue;
                }
                if (!loggedIn) return;
                if (body.equals("stop")) {
                    writePacket(out, id, 0, "Stopping the server");
                    stopServer();
                }
                if (body.equals("list") && !listAnswered) {
                    Files.writeString(Paths.get("list-answered"), "yes\n", StandardCharsets.UTF_8);
                    listAnswered = true;
                }
                writePacket(out, id, 0, answer(body));
            }
        } catch (Exception e) {
            // the client went away
        }
    }

    static void openRcon(int port, String password) throws Exception {
        ServerSocket listener = new ServerSocket(port, 16, InetAddress.getByName("127.0.0.1"));
        say("[Server thread/INFO]: RCON running on 0.0.0.0:" + port);
        Thread accept = new Thread(() -> {
            while (true) {
                try {
                    Socket client = listener.accept();
                    Thread serve = new Thread(() -> serveRcon(client, password));
                    serve.setDaemon(true);
                    serve.start();
                } catch (Exception e) {
                    return;
                }
            }
        });
        accept.setDaemon(true);
        accept.start();
    }

    public static void main(String[] args) throws Exception {
        Properties steer = read("fake-server.properties");
        Properties server = read("server.properties");

        say("[Server thread/INFO]: Starting minecraft server version fake");
        say("pid " + ProcessHandle.current().pid());
        say("jvm-args: " + String.join(" ", ManagementFactory.getRuntimeMXBean().getInputArguments()));
        say("command: " + System.getProperty("sun.java.command"));
        for (String name : steer.getProperty("print-env", "").split(",")) {
            if (name.isEmpty()) continue;
            String value = System.getenv(name);
            say(value == null ? "env " + name + " unset" : "env " + name + "=" + value);
        }

        boolean rcon = Boolean.parseBoolean(server.getProperty("enable-rcon", "false"));
        String password = server.getProperty("rcon.password", "");
        if (rcon && Boolean.parseBoolean(steer.getProperty("echo-password", "false"))) {
            say("[Server thread/INFO]: RCON password is " + password + " (from server.properties)");
        }
        say("[Server thread/INFO]: Done (0.123s)! For help, type \"help\"");

        String exitCode = steer.getProperty("exit-after-ready");
        if (exitCode != null) {
            say("[Server thread/INFO]: Exiting by itself");
            System.exit(Integer.parseInt(exitCode.trim()));
        }
        if (rcon) {
            Thread.sleep(Long.parseLong(steer.getProperty("rcon-delay-ms", "0")));
            openRcon(Integer.parseInt(server.getProperty("rcon.port", "25575")), password);
        }

        BufferedReader console = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = console.readLine()) != null) {
            line = line.trim();
            if (line.equals("stop")) stopServer();
            if (!line.isEmpty()) say("[Server thread/INFO]: " + answer(line));
        }
        // Standard input closed: a real server keeps running.
        Thread.sleep(Long.MAX_VALUE);
    }
}
